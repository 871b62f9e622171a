// Small values the stages of the page road derive from a request: its
// parameter lists, its request type, the printed URI of timing labels and
// the shown text of a script failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Lua/PageScripts.h"
#include "Records/Records.h"

namespace tarnwick {

// The request URI's query parameters, then the body parameters.
Params requestParamList(const Uri& requestUri, const std::optional<Params>& bodyParams);
// The request URI's query parameters, then the final URI's, then the body
// parameters: what process-page.lua, printer.lua and chat.lua are given.
Params scriptParamList(const Uri& requestUri, const Uri& finalUri, const std::optional<Params>& bodyParams);
// "POST" for a request with body parameters, "GET" without.
std::string requestType(const std::optional<Params>& bodyParams);
// The URI as timing labels and console lines show it.
std::string printedUri(const Uri& uri);
// The message, a line break and the traceback.
std::string shownFailure(const ScriptFailure& failure);
// Whether a header value holds a control byte other than the tab (which a
// header value may hold).
bool holdsControlByte(std::string_view text);
// The game server's response headers that go to the browser beside a page
// the proxy built: only "Set-Cookie" and "Location" (exact names), in their
// order, and only those whose value holds no control byte but the tab (a
// NUL, VT, FF or ESC from the network never reaches the browser). Framing
// headers belong to the game's body, not to this one, and no other header
// of the game may shape the proxy's reply.
HeaderList passedOnHeaders(const HeaderList& headers);

}  // namespace tarnwick
