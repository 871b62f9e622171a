// Requests to the game server: through the session's request workers with
// timing and redirects (httpreq), directly with an explicit cookie
// (singlereq), and the parser for the URLs the server sends back.
//
// Cookies are scoped as a browser scopes them: the session cookie goes only
// to the game server's own host name (that of the base URI), and only over
// https when the base URI is https; a Set-Cookie from outside that scope
// (another host, or plain http for an https game server) neither replaces
// it nor is handed back.
// Redirects are followed at most kMaxRedirectHops times. On the browser's
// road (onBrowserRoad) a redirect is followed only to the game's own hosts
// (isGameOwnHost) over http or https: one to another host comes back as
// the page itself, with its status in redirectStatus and its target, made
// absolute, as the page's URI, so that the browser goes there on its own;
// one to another scheme fails as an unreadable location. Every other road
// follows a redirect to any host.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Brelm/HttpLowlevel/Connection.h"
#include "Brelm/HttpLowlevel/Message.h"
#include "Records/Records.h"

namespace tarnwick {

inline constexpr int kMaxRedirectHops = 20;

// What a direct game-server request is sent with: the complete Cookie value
// (sent as it is), the User-Agent, and the game server's base URI (absolute).
struct RequestContext {
  std::optional<std::string> cookie;
  std::string userAgent;
  Uri baseUri;
};

// Waits for a slot that the game-server client fills, at most for the
// network time limit; its stored failure is raised. Past the limit, the
// request behind the slot is cancelled when `cancel` is given (its
// exchange ends at once, so the session's worker goes on with its next
// request instead of reading on to the exchange limit), and the wait fails
// with NetworkError "the answer from the game server did not complete
// within " + n + " seconds (TARNWICK_NETWORK_TIMEOUT)", followed by "; the
// request was cancelled" when it was.
template <class T>
const T& awaitGameClient(const Slot<T>& slot, const Settings& settings,
                         const std::function<void()>& cancel = nullptr) {
  const std::chrono::seconds limit = networkOptionsFromSettings(settings).timeout;
  if (slot.waitFor(limit)) return slot.get();
  if (cancel) cancel();
  throw NetworkError("the answer from the game server did not complete within " + std::to_string(limit.count()) +
                     " seconds (TARNWICK_NETWORK_TIMEOUT)" + (cancel ? "; the request was cancelled" : ""));
}

// Parses a URL the game server sent (absolute or relative). One that does
// not parse prints "BRELM SERVER BUG: parse failure, invalid URL received
// from server: " + the quoted text + " (shout at Pobble or KTVanner)" and
// "  using " + the quoted repaired text + " instead", and is parsed again
// with every blank replaced by "+".
std::optional<Uri> parseServerUrl(const std::string& text, Console& console);

// Resolves a reference against the game server's base URI; a base that is
// not absolute is an InternalConsistencyError.
Uri resolveAgainstBase(const Uri& reference, const Uri& base);

// Whether the URI is on the game server's host (host names compared
// without regard to case).
bool isGameServerHost(const Uri& uri, const Uri& base);

// Whether the URI's host is one of the game's own: the game server's host
// (that of the base URI) or, when that is a name, a host under its parent
// domain (for www.brelm.example any *.brelm.example; a name of two labels
// is its own parent, one of one label has only itself), on any port; when
// it is an IP address, only that address at the same port (the scheme's
// default port when none is written). Host names compare without regard to
// case; the scheme is not looked at.
bool isGameOwnHost(const Uri& uri, const Uri& base);

// Whether the session cookie may go to the URI and a Set-Cookie from it may
// reach the session: the game server's host, and for an "https:" base URI
// an "https:" URI only (schemes compared without regard to case).
bool isInCookieScope(const Uri& uri, const Uri& base);

// One request with doHTTPreq in the caller's thread: a POST of the params
// when given, else a GET. With `single`, the first answer is returned as it
// is; otherwise redirects are followed as GETs, each hop carrying the
// cookie set by the hop before it. The result's header list holds the
// Set-Cookie headers of every redirect hop (outermost first) followed by
// the final answer's headers; a redirect to any host is followed. A
// redirect without Location is InternalError "Error parsing redirect: No
// location header"; more than kMaxRedirectHops hops are InternalError "Too
// many redirects ...".
PageResult singlereq(const Uri& uri, const std::optional<Params>& params, const RequestContext& context, bool single,
                     const Services& services);

// The game-server request of the page pipeline, queued in its turn on the
// request queue of the request's class (queueExchangeTurn); returns at once.
// Both slots of the result are filled when the page (after redirects) is
// there, or with the failure: a failed exchange is HttpRequestException.
// A reader of the result (Slot::producedBy) runs the exchange on its own
// thread once its turn has come and takes the reply over; its own time
// limit bounds that, as it bounded its wait for the worker. A redirect is
// followed on the background action "HTTP:mv_val", and so is a reply that
// comes while no reader waits for it. The timing line of http-log.txt
// gives the exchange's own time: from the later of its queueing and the
// end of the previous exchange of its class, to its own end, however late
// the reply is taken over. With `reload` (a page fetched with scripts):
//  - a new API-status holder is put in place at once and the status
//    request is queued right behind the page's; as soon as the page's
//    answer is in, a thread of its own ("HTTP:load_api_status_to_mv") sends
//    it and loads the status into the holder, unless a reader of the
//    holder has started that already. The holder is filled in every case,
//    within the network time limit from the page's answer: past it the
//    status request is cancelled and the holder holds that failure.
//  - right before the request is sent, the browser of the session's page
//    dispatch is looked at (pageBrowserGone): a page whose browser has gone
//    is not sent; the console gets "INFO: browser closed the connection,
//    request not sent: " + the URI, and the request fails.
// The result's cancel ends the request's exchange at once (or skips it
// while it waits in the queue), also that of a repaired redirect target
// that goes through the queue again; the slots then hold the failure.
// The invalid-API dump goes to workingDirectory ("" or ending in "/").
RawRetrieveResult httpreq(const RefType& ref, const Uri& uri, const std::optional<Params>& params, bool reload,
                          const std::string& workingDirectory);

// httpreq bound to a working directory, as the records' rawRetrieveFunction.
RawRetrieveFunction gameServerRetrieve(std::string workingDirectory);

}  // namespace tarnwick
