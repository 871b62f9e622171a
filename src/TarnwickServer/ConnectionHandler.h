// Serving one browser connection: one request is read, answered and the
// connection closed. The handler answers a few requests itself (unreadable
// requests, foreign hosts, "/tarnwick-test", "/tarnwick-shutdown"); every
// other request gets its game-server session and its base record and goes
// to the serial dispatcher (run on this thread in its turn) or the
// concurrent request queue (whose thread delivers the response).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Brelm/HttpLowlevel/Connection.h"
#include "Brelm/HttpLowlevel/Message.h"
#include "Records/Records.h"
#include "TarnwickServer/OpenConnections.h"
#include "TarnwickServer/RequestQueues.h"
#include "proxy/Dispatcher.h"

namespace tarnwick {

// Dispatches a page-class request on the caller's thread in its turn
// (SerialDispatcher::dispatch in production); its failure passes on. The
// item is moved along, never copied.
using SerialDispatch = std::function<Response(RequestQueueItem)>;

// How long a browser may take to send one whole request, head and body.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// How long it may take to send the request head.
inline constexpr std::chrono::seconds kRequestHeadTimeout{10};

// What every connection handler shares; made once by the server.
struct ConnectionHandlerContext {
  SessionFinder findSession;
  SerialDispatch dispatchSerially;
  std::shared_ptr<RequestQueue> concurrentQueue;
  std::shared_ptr<LogQueue> textLogQueue;
  std::shared_ptr<LogQueue> discardQueue;
  std::shared_ptr<GlobalRefStuff> global;
  int listenPort = 0;  // the port the server listens on, for the Host check
  // The deadline for reading a request's head and body.
  std::chrono::seconds requestTimeout = kRequestTimeout;
  // The deadline for reading its head (at most requestTimeout).
  std::chrono::seconds headTimeout = kRequestHeadTimeout;
  // Stops the server as a stop signal does (ProxyServer::stopper); the
  // shutdown page runs it. None: the shutdown flag alone.
  std::function<void()> stopServer{};
};

// Which road a forwarded request takes: the chat class ("/favicon.ico",
// "/newchatmessages.php", "/submitnewchat.php", exact and case-sensitive)
// or the page class.
enum class RequestClass { Chat, Page };
RequestClass requestClassOf(const Uri& normalisedUri);

// The User-Agent toward the game server: "tarnwick/<version> (<platform>)",
// followed by a blank and the browser's User-Agent when it sent one, and
// then " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)" when that
// contains "Safari" but not "Chrome" (case-sensitive).
std::string serverUserAgent(const std::optional<std::string>& browserUserAgent);

// Whether a Host header value names this machine's loopback: "127.0.0.1",
// "localhost" (any letter case) or "[::1]", alone or followed by ":" and the
// listening port. Anything else (also no Host at all) is refused, so that a
// web page whose name was rebound to 127.0.0.1 cannot read the proxy.
bool isLocalHost(const std::optional<std::string>& host, int listenPort);

// Whether a request comes from a page of another site: its Sec-Fetch-Site
// is neither "same-origin" nor "none" ("same-site" included: a page on
// another port of this machine is another origin), or, without that
// header, it has an Origin other than the proxy's own
// ("http://127.0.0.1:<port>", "http://localhost:<port>",
// "http://[::1]:<port>"). A request with neither header (a command-line
// client, a typed-in address in an older browser) is not foreign.
bool isForeignRequest(const Headers& headers, int listenPort);

// Whether a foreign request is refused: all but a top-level GET navigation
// (Sec-Fetch-Mode "navigate", Sec-Fetch-Dest "document" or absent) to a game
// page. The proxy's own pages and the logout (isLogoutPath: "/logout.php"
// and "/logout.php/..."; a change of state) are refused to every foreign
// request. Both the path as read and the normalised path count.
bool isRefusedCrossSite(const Request& request, int listenPort);

// The request target as the handler works with it: an absolute-form target
// keeps only its path and query; any other target is kept as read.
Uri requestTarget(const Uri& target);

// The normalised URI of a forwarded request: the target printed back, with
// the first character dropped while the text begins with "//", parsed again
// (so "//x" is the path "/x", never a host).
Uri normalisedUri(const Uri& target);

// Compares the "secretkey" parameter with the per-run shutdown key without
// revealing, by its timing, how much of it matched.
bool shutdownKeyMatches(const std::optional<std::string>& given, const std::string& key);

// The game server's base URL text: TARNWICK_SERVER (read at every request),
// else the built-in address, either way ending in "/".
std::string gameServerBaseUrl(const Settings& settings);
// That text parsed as an absolute URI; InternalError "Invalid game server
// address (TARNWICK_SERVER): " + the text when it is none.
Uri gameServerBaseUri(const std::string& baseUrlText);

// handleConnection: reads one request from the connection and returns the
// response to write; it writes nothing itself. The head is read within its
// own deadline (headTimeout), head and body together within requestTimeout,
// and the head is checked before the body is read. Never fails: a request
// that cannot be read gets the 200 text reply "Error getting request from
// browser: " + the printed stream error (with one console line), a foreign
// Host 403 "Forbidden host", a refused cross-site request 403 "Forbidden
// cross-site request", a body over kMaxBrowserBodyBytes 413 "Request body
// too large", and any failure after the request was read the 500 text
// reply "Error:\n\n" + the failure's display text. It waits without a time
// limit for its dispatch turn and for the queue's reply. A page-class
// request carries a check of whether the browser is still connected
// (BrowserPresence, in its queue item and its record), for a dispatch that
// comes late and for the page's own request, which waits for its turn
// inside the dispatch; the check ends with the dispatch. The body is let
// go once its form is decoded, and the form is moved along to the
// dispatcher, never copied.
Response handleConnection(const ConnectionHandlerContext& context, ConnFunctionsBundle& connection);

// Runs handleConnection, writes its response with the browser safety
// headers (withSafetyHeaders) and closes the connection: at once when the
// request was read to its end (closeAtOnce), else with closeHandleStream;
// the connection is closed whatever fails.
// With the connection's entry in the list of open connections, it moves
// the entry through the phases (OpenConnections) and holds the body's
// bytes there, then those of its decoded form: a body that would pass the
// bound of all held at once gets the 503 heldBodiesResponse and no more of
// it is read, and so does one whose decoded form would (a body of many
// tiny fields). A connection closed to make room while it read its head is
// closed without a reply or a console line.
void serveConnection(const ConnectionHandlerContext& context, ConnFunctionsBundle& connection,
                     OpenConnections::Entry* entry = nullptr);

// The reply to a connection accepted before the server is ready: reads the
// request (ignoring it) within the deadline, writes the 503 "still loading"
// reply and closes. With an entry, the connection stays in its Head phase
// until the request is read, and one closed to make room gets no reply.
void answerNotReady(ConnFunctionsBundle& connection, std::chrono::seconds requestTimeout = kRequestTimeout,
                    OpenConnections::Entry* entry = nullptr);

// The reply to a connection beyond the limit of open connections: writes
// the 503 "busy" reply and closes at once (it runs on the accepting
// thread).
void answerBusy(ConnFunctionsBundle& connection);

// The exact "still loading" reply.
Response notReadyResponse();
// The exact "busy" reply: 503, the text headers, "Error: Tarnwick has too
// many open connections. Try again in a moment.".
Response busyResponse();
// The reply to a body that would pass the bound of the bodies held at once:
// 503, the text headers, "Error: Tarnwick holds too many request bodies at
// once (at most 64 MiB in all). Try again in a moment.".
Response heldBodiesResponse();

}  // namespace tarnwick
