// The session id: what identifies a browser's game-server login session.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// md5_hex of the value of the cookie named exactly "PHPSESSID" in a Cookie
// header (name=value pairs separated by ";", blanks around names and values
// ignored): its leading run of lower-case letters and digits. Absent
// without cookie, without such a cookie, when that run is empty, and when
// two cookies carry the name (e.g. one for each of two paths: which one the
// game server takes cannot be told). A cookie whose name merely contains
// "PHPSESSID" does not count.
std::optional<std::string> session_id_from_cookie(const std::optional<std::string>& cookie);

}  // namespace tarnwick
