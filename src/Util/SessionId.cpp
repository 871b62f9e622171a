#include "Util/SessionId.h"

#include "Util/Md5.h"
#include "Util/Regex.h"

namespace tarnwick {

std::optional<std::string> session_id_from_cookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  const auto matches = match_groups("PHPSESSID=([0-9a-z]+)", *cookie);
  if (matches.size() != 1) return std::nullopt;
  return md5_hex(matches[0].at(0));
}

}  // namespace tarnwick
