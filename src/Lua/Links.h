// Links to game pages and version texts for scripts: raw_make_href, the
// program's version and the latest version from the maker's web site. The
// link rules are shared with the page requests of scripts (PageRequests.h).
#pragma once

#include <optional>
#include <string>

#include "Records/Records.h"
#include "Scripting/LuaModded.h"

namespace tarnwick {

// A script-given URL checked for a link or request: it must parse as a URI
// reference, its path must begin with "/" and it must have no query part
// (parameters come as a list). Fails with the script error
// errorPrefix + "unknown url " + the quoted text (unparsable) or + the
// parsed URL (wrong path or a query).
Uri checked_script_url(const std::string& errorPrefix, const std::string& url);

// path + "?" + the form-encoded list, with "[", "]" and "#" percent-encoded,
// parsed and printed again as a URI reference. Fails with errorPrefix +
// "uri " + the quoted joined text + " not recognized." when it does not
// parse.
std::string link_with_params(const std::string& errorPrefix, const std::string& path, const Params& params);

// The latest-version text when it is accepted, else "?": at most 100 bytes,
// and the whole text, less one trailing line feed, made of the characters
// 0-9 A-Z a-z . and - (at least one). An accepted text comes back whole.
std::string sanitize_version_text(const std::string& text);

// Script functions (wrapped; see FunctionSets.h).
int raw_make_href(const RefType& ref, lua_State* L);
int get_current_tarnwick_version(const RefType& ref, lua_State* L);
// A GET of kMakerSite + "/tarnwick/latest-version" with the program's
// User-Agent and the network time limits, at every call; a failed fetch
// fails the call.
int get_latest_tarnwick_version(const RefType& ref, lua_State* L);

}  // namespace tarnwick
