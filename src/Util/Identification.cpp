/*
 * Builds the identification texts from one version constant; the tag is the client name run
 * through queryEncode, with "for" as its key.
 */
#include "Util/Identification.h"

#include "Util/Form.h"

namespace tarnwick {

std::string program_user_agent() { return std::string(user_agent_prefix) + std::string(program_version); }

std::string api_client_name() { return "tarnwick " + std::string(program_version) + " by Morvane"; }

std::string api_client_tag() { return queryEncode({{"for", api_client_name()}}); }

}  // namespace tarnwick
