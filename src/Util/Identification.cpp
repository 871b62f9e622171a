#include "Util/Identification.h"

namespace tarnwick {

std::string program_user_agent() { return std::string(user_agent_prefix) + std::string(program_version); }

std::string api_client_tag() { return "for=tarnwick+" + std::string(program_version) + "+by+Morvane"; }

}  // namespace tarnwick
