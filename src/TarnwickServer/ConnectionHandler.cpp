#include "TarnwickServer/ConnectionHandler.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <strings.h>
#include <utility>

#include "Brelm/HttpLowlevel/BrowserRequest.h"
#include "Util/Form.h"
#include "Util/Identification.h"
#include "Util/Platform.h"
#include "Util/SecretCompare.h"
#include "Util/Sites.h"
#include "Util/UtilTypes.h"
#include "proxy/CustomPages.h"
#include "proxy/LoginHandling.h"
#include "proxy/Responses.h"

namespace tarnwick {
namespace {

constexpr std::array<std::string_view, 3> kChatClassPaths = {"/favicon.ico", "/newchatmessages.php",
                                                             "/submitnewchat.php"};
constexpr std::string_view kSafariWorkaround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";

Headers textHeaders() { return {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}; }

Response unreadableRequest(Console& console, const StreamError& error) {
  if (error.kind == StreamError::Kind::ErrorClosed) console.printLine("INFO: browser closed request");
  else console.printLine("WARNING: error receiving browser request: " + printStreamError(error));
  return plainResponse("Error getting request from browser: " + printStreamError(error), textHeaders());
}

Response shutdownPage(const ConnectionHandlerContext& context, const Uri& target) {
  const std::optional<std::string> given = firstParam(get_uri_params(target).value_or(Params{}), "secretkey");
  if (!shutdownKeyMatches(given, context.global->shutdownSecretKey))
    return htmlResponse("<html><body><p style=\"color: darkorange\">Denied.</p></body></html>");
  context.global->shutdownSignal.store(true);
  // The server stops taking connections now, not at the next connection.
  if (context.stopServer) context.stopServer();
  return htmlResponse("<html><body><p style=\"color: green\">Closing.</p></body></html>");
}

// Builds the request's base record and dispatches it in its turn, or hands
// it to the concurrent queue and waits for the reply.
Response forward(const ConnectionHandlerContext& context, const ConnFunctionsBundle& browser, Request& request,
                 const Uri& target) {
  const std::optional<std::string> cookie = findHeader(request.headers, "Cookie");
  Uri uri = normalisedUri(target);
  std::optional<Params> form;
  // The body goes once it is decoded: a request that waits for its turn
  // holds its form alone.
  if (!request.body.empty()) form = formDecode(std::exchange(request.body, std::string()));
  const std::string baseUrl = gameServerBaseUrl(context.global->services.settings);
  Uri baseUri = gameServerBaseUri(baseUrl);
  const ServerSessionType session = context.findSession(cookie, baseUrl);
  const bool chat = requestClassOf(uri) == RequestClass::Chat;
  ConnectionType connection{cookie,
                            serverUserAgent(findHeader(request.headers, "User-Agent")),
                            std::move(baseUri),
                            chat ? session.chatLastRequestEnd : session.pageLastRequestEnd,
                            chat ? "w" : "s",
                            chat ? session.chatRequestChannel : session.pageRequestChannel};
  RefType ref{LogRefStuff{chat ? context.discardQueue : context.textLogQueue, context.textLogQueue},
              ProcessingRefStuff{}, OtherRefStuff{std::move(connection), session.serverSessionData}, false,
              context.global};
  RequestQueueItem item{std::move(uri), std::move(form), std::move(ref), {}, {}};
  if (!chat) {
    // Looked at by the dispatch until it ends, never after: the connection
    // is the caller's again then.
    const auto presence = std::make_shared<BrowserPresence>([&browser] { return browser.connPeerGone(); });
    const struct Detach {
      std::shared_ptr<BrowserPresence> presence;
      ~Detach() { presence->detach(); }
    } detach{presence};
    item.ref.otherStuff.browser = presence;
    item.browserGone = [presence] { return presence->gone(); };
    return context.dispatchSerially(std::move(item));
  }
  Slot<Response> reply = item.replySlot;
  context.concurrentQueue->push(std::move(item));
  return reply.get();
}

Response answerRequest(const ConnectionHandlerContext& context, const ConnFunctionsBundle& connection,
                       Request& request) {
  const Uri target = requestTarget(request.uri);
  if (target.path == "/tarnwick-shutdown") return shutdownPage(context, target);
  if (target.path == "/tarnwick-test") return plainResponse("Tarnwick is alive.", textHeaders());
  return forward(context, connection, request, target);
}

// The head's refusals, before any of the body is read: a foreign Host, a
// cross-site request, an announced body over the limit.
std::optional<Response> refusalOfHead(const ConnectionHandlerContext& context, const Request& request) {
  if (!isLocalHost(findHeader(request.headers, "Host"), context.listenPort))
    return makeResponse(403, textHeaders(), "Forbidden host");
  if (isRefusedCrossSite(request, context.listenPort))
    return makeResponse(403, textHeaders(), "Forbidden cross-site request");
  return std::nullopt;
}

Response bodyTooLargeResponse() {
  return makeResponse(413, textHeaders(),
                      "Request body too large: the proxy takes at most " +
                          std::to_string(kMaxBrowserBodyBytes >> 20) + " MiB.");
}

// The reply to a body that could not be read: too large, no room for it
// beside the bodies held already, or unreadable.
Response bodyFailureResponse(Console& console, const StreamError& error) {
  if (error == bodyTooLarge()) return bodyTooLargeResponse();
  if (error == bodyRefused()) return heldBodiesResponse();
  return unreadableRequest(console, error);
}

// The body's bytes are held in the list of open connections, within the
// bound of all held at once.
BodyRoom bodyRoom(OpenConnections::Entry* entry) {
  if (!entry) return nullptr;
  return [entry](size_t bytes) { return entry->holdBody(bytes); };
}

// What the form decoded from a body holds in its place: a pair of texts per
// field, and the bytes of the texts. A body of many tiny fields holds many
// times its size once decoded.
size_t decodedFormBytes(std::string_view body) {
  const auto fields = static_cast<size_t>(std::count(body.begin(), body.end(), '&')) + 1;
  return fields * sizeof(Params::value_type) + body.size();
}

bool hasValue(const Headers& headers, std::string_view name, std::initializer_list<std::string_view> values) {
  const std::optional<std::string> value = findHeader(headers, name);
  if (!value) return false;
  for (std::string_view accepted : values)
    if (value->size() == accepted.size() && strncasecmp(value->data(), accepted.data(), value->size()) == 0)
      return true;
  return false;
}

bool isOwnPage(std::string_view path) {
  return path == "/tarnwick-test" || path == "/tarnwick-shutdown" || customPageFor(path).has_value();
}

}  // namespace

RequestClass requestClassOf(const Uri& normalisedUri) {
  for (std::string_view path : kChatClassPaths)
    if (normalisedUri.path == path) return RequestClass::Chat;
  return RequestClass::Page;
}

std::string serverUserAgent(const std::optional<std::string>& browserUserAgent) {
  std::string agent = program_user_agent() + " (" + std::string(platformName) + ")";
  if (!browserUserAgent) return agent;
  agent += " " + *browserUserAgent;
  if (browserUserAgent->find("Safari") != std::string::npos && browserUserAgent->find("Chrome") == std::string::npos)
    agent += kSafariWorkaround;
  return agent;
}

bool isLocalHost(const std::optional<std::string>& host, int listenPort) {
  if (!host) return false;
  const std::string_view value = *host;
  // A bracketed IPv6 literal holds colons of its own.
  const size_t nameEnd = value.starts_with("[") ? value.find(']') + 1 : value.find(':');
  if (nameEnd == 0) return false;  // "[" without "]"
  const std::string_view name = value.substr(0, nameEnd);
  const std::string_view port = nameEnd < value.size() ? value.substr(nameEnd) : std::string_view();
  if (!port.empty() && port != ":" + std::to_string(listenPort)) return false;
  return name == "127.0.0.1" || name == "[::1]" ||
         (name.size() == 9 && strncasecmp(name.data(), "localhost", name.size()) == 0);
}

bool isForeignRequest(const Headers& headers, int listenPort) {
  if (findHeader(headers, "Sec-Fetch-Site")) return !hasValue(headers, "Sec-Fetch-Site", {"same-origin", "none"});
  const std::optional<std::string> origin = findHeader(headers, "Origin");
  if (!origin) return false;
  const std::string port = ":" + std::to_string(listenPort);
  return *origin != "http://127.0.0.1" + port && *origin != "http://localhost" + port &&
         *origin != "http://[::1]" + port;
}

bool isRefusedCrossSite(const Request& request, int listenPort) {
  if (!isForeignRequest(request.headers, listenPort)) return false;
  const Uri target = requestTarget(request.uri);
  const std::string normalisedPath = normalisedUri(target).path;
  if (isOwnPage(target.path) || isOwnPage(normalisedPath) || isLogoutPath(normalisedPath)) return true;
  const bool topLevelNavigation =
      request.method == "GET" && hasValue(request.headers, "Sec-Fetch-Mode", {"navigate"}) &&
      (!findHeader(request.headers, "Sec-Fetch-Dest") || hasValue(request.headers, "Sec-Fetch-Dest", {"document"}));
  return !topLevelNavigation;
}

Uri requestTarget(const Uri& target) {
  if (!target.isAbsolute()) return target;
  Uri originForm;
  originForm.path = target.path.empty() ? "/" : target.path;
  originForm.query = target.query;
  return originForm;
}

Uri normalisedUri(const Uri& target) {
  std::string text = target.toString();
  while (text.starts_with("//")) text.erase(0, 1);
  std::optional<Uri> parsed = parseUriReference(text);
  if (!parsed) throw InternalConsistencyError("a request URI that was read does not parse again: " + text);
  return std::move(*parsed);
}

bool shutdownKeyMatches(const std::optional<std::string>& given, const std::string& key) {
  // The key's length is no secret (it is always 32 hex digits).
  return secretMatches(given, key);
}

std::string gameServerBaseUrl(const Settings& settings) { return siteBase(settings, kGameServerSite) + "/"; }

Uri gameServerBaseUri(const std::string& baseUrlText) {
  std::optional<Uri> uri = parseAbsoluteUri(baseUrlText);
  if (!uri) throw InternalError("Invalid game server address (TARNWICK_SERVER): " + baseUrlText);
  return std::move(*uri);
}

namespace {

// The response to write, whether the request was read to its end (so
// nothing the browser sent is left unread when the connection closes), and
// whether the connection was closed to make room (nothing is written).
struct Answer {
  Response response;
  bool requestRead = false;
  bool closedToMakeRoom = false;
};

Answer answerConnection(const ConnectionHandlerContext& context, ConnFunctionsBundle& connection,
                        OpenConnections::Entry* entry) {
  Console& console = context.global->services.console;
  // Whatever ends the answer, the connection leaves the phases in which
  // the list of open connections may close it or look at it before it is
  // written to or closed.
  const ReplyPhaseAtEnd replying(entry);
  // A head that does not come soon is cut off early: a silent connection
  // holds a place among those served at once.
  const Deadline wholeRequest(context.requestTimeout, "");
  connection.connSetDeadline(Deadline(std::min(context.headTimeout, context.requestTimeout), ""));
  RequestResult read = receiveRequestHead(connection);
  if (entry && !entry->enter(ConnectionPhase::Body)) return {{}, false, true};
  if (const auto* error = std::get_if<StreamError>(&read)) return {unreadableRequest(console, *error)};
  Request& request = std::get<Request>(read);
  try {
    if (std::optional<Response> refusal = refusalOfHead(context, request)) return {std::move(*refusal)};
  } catch (...) {
    return {makeResponse(500, textHeaders(), "Error:\n\n" + failureText(std::current_exception()))};
  }
  connection.connSetDeadline(wholeRequest);
  if (const std::optional<StreamError> error = receiveRequestBody(connection, request, bodyRoom(entry)))
    return {bodyFailureResponse(console, *error)};
  if (entry && !request.body.empty() && !entry->holdBody(decodedFormBytes(request.body)))
    return {heldBodiesResponse(), true};
  // Only the request has the deadline: its dispatch and reply take their time.
  connection.connSetDeadline(Deadline());
  if (entry) entry->enter(ConnectionPhase::Answer);
  try {
    return {answerRequest(context, connection, request), true};
  } catch (...) {
    return {makeResponse(500, textHeaders(), "Error:\n\n" + failureText(std::current_exception())), true};
  }
}

}  // namespace

Response handleConnection(const ConnectionHandlerContext& context, ConnFunctionsBundle& connection) {
  return answerConnection(context, connection, nullptr).response;
}

void serveConnection(const ConnectionHandlerContext& context, ConnFunctionsBundle& connection,
                     OpenConnections::Entry* entry) {
  bool requestRead = false;
  try {
    Answer answer = answerConnection(context, connection, entry);
    if (answer.closedToMakeRoom) return closeAtOnce(connection);
    requestRead = answer.requestRead;
    connection.connSetDeadline(Deadline());  // the request's deadline is not the reply's
    writeHTTPresponse(connection, withSafetyHeaders(std::move(answer.response)));
  } catch (...) {
    closeHandleStream(connection);
    throw;
  }
  // The end of the reply is the end of the connection. Only a request left
  // partly unread (refused, or unreadable) needs the careful close.
  if (requestRead) closeAtOnce(connection);
  else closeHandleStream(connection);
}

Response notReadyResponse() {
  return makeResponse(503, textHeaders(), "Error: Tarnwick is still loading data files. Try again in a minute.");
}

Response busyResponse() {
  return makeResponse(503, textHeaders(), "Error: Tarnwick has too many open connections. Try again in a moment.");
}

Response heldBodiesResponse() {
  return makeResponse(503, textHeaders(),
                      "Error: Tarnwick holds too many request bodies at once (at most " +
                          std::to_string(kMaxHeldBodyBytes >> 20) + " MiB in all). Try again in a moment.");
}

void answerNotReady(ConnFunctionsBundle& connection, std::chrono::seconds requestTimeout,
                    OpenConnections::Entry* entry) {
  bool closedToMakeRoom = false;
  {
    const ReplyPhaseAtEnd replying(entry);
    connection.connSetDeadline(Deadline(requestTimeout, ""));
    receiveHTTP(connection);
    closedToMakeRoom = entry && !entry->enter(ConnectionPhase::Reply);
  }
  connection.connSetDeadline(Deadline());
  if (!closedToMakeRoom) writeHTTPresponse(connection, withSafetyHeaders(notReadyResponse()));
  closeHandleStream(connection);
}

void answerBusy(ConnFunctionsBundle& connection) {
  writeHTTPresponse(connection, withSafetyHeaders(busyResponse()));
  // At once: this runs on the accepting thread, which must not wait.
  try {
    connection.connClose();
  } catch (...) {
  }
}

}  // namespace tarnwick
