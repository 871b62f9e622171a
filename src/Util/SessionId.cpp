/*
 * Splits a Cookie header into its pairs, collects the values under one exact name, insists on a
 * single one and hashes its leading run of allowed characters. The views passed between these
 * steps point into the caller's header text, so they are valid only while that string lives.
 */
#include "Util/SessionId.h"

#include <string_view>
#include <vector>

#include "Util/Md5.h"

namespace tarnwick {
namespace {

constexpr std::string_view kSessionCookieName = "PHPSESSID";
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kIdCharacters = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The values of the cookies named exactly `name` in a Cookie header
// (name=value pairs separated by ";", blanks around them ignored), in order.
std::vector<std::string_view> cookieValues(std::string_view header, std::string_view name) {
  std::vector<std::string_view> values;
  while (!header.empty()) {
    const size_t end = header.find(';');
    const std::string_view pair = header.substr(0, end);
    // The last pair has no ";" behind it; emptying the header then ends the loop.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name)
      values.push_back(trimmed(pair.substr(equals + 1)));
  }
  return values;
}

}  // namespace

std::optional<std::string> session_id_from_cookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  const std::vector<std::string_view> values = cookieValues(*cookie, kSessionCookieName);
  if (values.size() != 1) return std::nullopt;
  // "ab1.x" gives "ab1"; when no other character follows, the search returns npos and substr keeps
  // the whole value.
  const std::string_view id = values[0].substr(0, values[0].find_first_not_of(kIdCharacters));
  if (id.empty()) return std::nullopt;
  return md5_hex(id);
}

}  // namespace tarnwick
