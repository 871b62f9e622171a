/*
 * Builds the links and version texts that Lua scripts ask for; each script function pushes one
 * string and returns 1, the number of results. A script's URL goes through checked_script_url
 * first; with a parameter list, only its path goes on to link_with_params, which joins, encodes
 * and parses again. The latest version is fetched over HTTP and reaches the script only after
 * sanitize_version_text has turned unexpected text into "?".
 */
#include "Lua/Links.h"

#include "Brelm/Http.h"
#include "Lua/JsonXml.h"
#include "Lua/RequestParams.h"
#include "Util/Form.h"
#include "Util/Identification.h"
#include "Util/PrintedNotation.h"
#include "Util/Sites.h"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

constexpr std::size_t kMaxVersionLength = 100;

bool isVersionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

// The form encoding keeps "[", "]" and "#", which a URI query cannot hold:
// brackets are not allowed there, and "#" would end the query and cut the
// rest of the parameters off.
std::string percentEncodeForQuery(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '[') out += "%5B";
    else if (c == ']') out += "%5D";
    else if (c == '#') out += "%23";
    else out += c;
  }
  return out;
}

}  // namespace

Uri checked_script_url(const std::string& errorPrefix, const std::string& url) {
  const std::optional<Uri> parsed = parseUriReference(url);
  if (!parsed) raise_lua_error(errorPrefix + "unknown url " + quoteText(url));
  // The empty test must come first, since front() on an empty string is undefined. "/a.php"
  // passes; "a.php" and "/a.php?x=1" fail.
  if (parsed->path.empty() || parsed->path.front() != '/' || !parsed->query.empty())
    raise_lua_error(errorPrefix + "unknown url " + parsed->toString());
  return *parsed;
}

std::string link_with_params(const std::string& errorPrefix, const std::string& path, const Params& params) {
  const std::string joined = percentEncodeForQuery(path + "?" + formEncode(params));
  const std::optional<Uri> parsed = parseUriReference(joined);
  if (!parsed) raise_lua_error(errorPrefix + "uri " + quoteText(joined) + " not recognized.");
  return parsed->toString();
}

std::string sanitize_version_text(const std::string& text) {
  // The line feed counts too: 100 accepted characters pass, but the same 100 with a line feed make
  // 101 bytes and give "?".
  if (text.size() > kMaxVersionLength) return "?";
  std::string_view body(text);
  // "1.2\n" is checked as "1.2"; with two line feeds one stays in body and fails the character
  // test.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.empty()) return "?";
  for (const char c : body) {
    if (!isVersionChar(c)) return "?";
  }
  return text;
}

int raw_make_href(const RefType&, lua_State* L) {
  const std::string url = fetch_param<std::string>(L, 1);
  const std::optional<Params> params = read_param_table(L, 2);
  const std::string prefix = "make_href error: ";
  const Uri parsed = checked_script_url(prefix, url);
  // An empty table still counts as a list; only nil or a missing argument prints the URL as
  // parsed.
  LM::pushstring(L, params ? link_with_params(prefix, parsed.path, *params) : parsed.toString());
  return 1;
}

int get_current_tarnwick_version(const RefType&, lua_State* L) {
  LM::pushstring(L, program_version);
  return 1;
}

int get_latest_tarnwick_version(const RefType& ref, lua_State* L) {
  const Services& services = ref.globalStuff->services;
  const std::string address = siteBase(services.settings, kMakerSite) + "/tarnwick/latest-version";
  const std::optional<Uri> uri = parseAbsoluteUri(address);
  if (!uri) raise_lua_error("the maker's site address is no URL: " + quoteText(address));
  LM::pushstring(L, sanitize_version_text(simpleHTTPget(program_user_agent(), *uri, services)));
  return 1;
}

}  // namespace tarnwick
