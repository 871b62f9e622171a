// The program's version and how it identifies itself to other hosts.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr std::string_view program_version = "3.9-davuzada";
inline constexpr std::string_view user_agent_prefix = "tarnwick/";

// "tarnwick/3.9-davuzada": the User-Agent of downloads and uploads, the
// start of the game-server User-Agent and the identification in stamps.
std::string program_user_agent();

// "tarnwick 3.9-davuzada by Morvane": the client name sent with game API
// requests.
std::string api_client_name();

// "for=tarnwick+3.9-davuzada+by+Morvane": the client tag of game API
// requests, already encoded for a query (queryEncode).
std::string api_client_tag();

}  // namespace tarnwick
