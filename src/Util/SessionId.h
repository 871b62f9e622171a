// The session id: what identifies a browser's game-server login session.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// md5_hex of the value matched by "PHPSESSID=([0-9a-z]+)" in the cookie
// text when there is exactly one match; absent without cookie, without a
// match or with several (e.g. the cookie sent for two paths).
std::optional<std::string> session_id_from_cookie(const std::optional<std::string>& cookie);

}  // namespace tarnwick
