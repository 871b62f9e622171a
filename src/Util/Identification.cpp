#include "Util/Identification.h"

namespace tarnwick {

std::string program_user_agent() { return std::string(user_agent_prefix) + std::string(program_version); }

std::string api_client_name() { return "tarnwick " + std::string(program_version) + " by Morvane"; }

std::string api_client_tag() {
  std::string tag = "for=" + api_client_name();
  for (char& c : tag) {
    if (c == ' ') c = '+';
  }
  return tag;
}

}  // namespace tarnwick
