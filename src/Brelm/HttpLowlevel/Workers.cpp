/*
 * Carries out HTTP requests, directly on the calling thread or queued on a channel, and turns each
 * outcome into an Answer or an exception. performExchangeBy reads the proxy and the limits from
 * the settings, builds one deadline for the whole exchange and picks plain TCP or TLS by the URI's
 * scheme; TLS through a proxy first opens a CONNECT tunnel. Stream errors travel as values in
 * ExchangeResult until directAnswer or workerExchange turns them into exceptions. Queued exchanges
 * can also be cancelled, and the console and settings given to them must outlive the queued
 * action.
 */
#include "Brelm/HttpLowlevel/Workers.h"

#include <algorithm>

#include "Brelm/HttpLowlevel/SslConn.h"
#include "Brelm/HttpLowlevel/TcpConn.h"
#include "Util/Mask.h"
#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

constexpr std::string_view kProxySetting = "TARNWICK_USE_PROXY_SERVER";

// The parts are joined with nothing between them, so userInfo must bring its own "@" and port its
// own ":" for readAuthorityText to find them.
std::string authorityText(const UriAuthority& authority) {
  return authority.userInfo + authority.regName + authority.port;
}

// The request's own authority: its Host header, else its URI's authority.
std::string requestAuthority(const Request& request) {
  if (auto host = findHeader(request.headers, "Host")) return *host;
  if (request.uri.authority) return authorityText(*request.uri.authority);
  throw NetworkError("the request for " + quoteText(shownUri(request.uri)) + " names no host");
}

std::string peerName(const HostPort& peer) { return quoteText(peer.host) + " port " + std::to_string(peer.port); }

ExchangeResult plainExchange(const Request& request, const std::optional<HostPort>& proxy,
                             const NetworkOptions& options, const Deadline& deadline, Console& console) {
  // With a proxy the connection goes to the proxy, and failure texts name the proxy as the peer,
  // not the host of the request.
  const HostPort peer = plainPeer(request, proxy);
  TcpConn conn(openTCPConnection(peer.host, peer.port, options.timeout, deadline), options.timeout, peerName(peer),
               deadline);
  ExchangeResult result = sendHTTP(conn, request, HttpVariant::PlainRules, console);
  conn.connClose();
  return result;
}

// Opens a tunnel to target through the proxy with CONNECT and hands back the
// socket, ready for the TLS handshake with the target.
Socket openTunnel(const HostPort& proxy, const HostPort& target, const NetworkOptions& options,
                  const Deadline& deadline) {
  TcpConn conn(openTCPConnection(proxy.host, proxy.port, options.timeout, deadline), options.timeout, peerName(proxy),
               deadline);
  const std::string authority = target.host + ":" + std::to_string(target.port);
  conn.connWriteBlock("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  conn.connFlush();
  HeadResult head = getResponseHead(conn);
  // The proxy's answer is read before any TLS byte is sent. A stream error is thrown here because
  // this function returns a socket and not a result; secureExchange turns it back into a value.
  if (auto* error = std::get_if<StreamError>(&head)) throw StreamFailure(*error);
  const ResponseHead& answer = std::get<ResponseHead>(head);
  // Any three-character code that starts with 2 opens the tunnel, so 200 and 204 pass, while 407
  // is reported with the proxy's reason.
  if (answer.codeWord.size() != 3 || answer.codeWord[0] != '2')
    throw NetworkError("the proxy " + peerName(proxy) + " refused the tunnel to " + quoteText(authority) + ": " +
                       answer.codeWord + " " + answer.reason);
  // Releasing takes the descriptor out of conn, whose destructor then finds nothing to close. It
  // also ends conn's cancel attachment, so the SslConn built on the socket can make its own.
  return conn.releaseSocket();
}

// A StreamFailure thrown while tunnelling, shaking hands or exchanging becomes a StreamError
// result, so callers find it where they find the errors sendHTTP returns. NetworkError passes
// through.
ExchangeResult secureExchange(const Request& request, const HostPort& target, const std::optional<HostPort>& proxy,
                              const NetworkOptions& options, const Deadline& deadline, Console& console) {
  try {
    std::unique_ptr<SslConn> conn =
        proxy ? std::make_unique<SslConn>(openTunnel(*proxy, target, options, deadline), target.host, options, deadline)
              : openSslConn(target.host, target.port, options, deadline);
    ExchangeResult result = sendHTTP(*conn, request, HttpVariant::TlsRules, console);
    conn->connClose();
    return result;
  } catch (const StreamFailure& failure) {
    return failure.error();
  }
}

// The scheme text includes its colon, and the comparison is exact.
bool isHttps(const Uri& uri) { return uri.scheme == "https:"; }

// The address in the answer is the one of the RequestPair, which is stored apart from the URI
// inside the request.
Answer answerOf(const Uri& uri, Response response) {
  return Answer{uri, std::move(response.body), std::move(response.headers), response.code};
}

// For callers that run the exchange themselves: a stream error is printed on the console and then
// thrown as InternalError, while the queued path throws NetworkError and prints nothing here.
Answer directAnswer(const RequestPair& pair, ExchangeResult result, const std::string& name, Console& console) {
  if (auto* error = std::get_if<StreamError>(&result)) {
    const std::string printed = printStreamError(*error);
    console.printLine(name + ": " + printed);
    throw InternalError(name + "[" + printed + "]");
  }
  return answerOf(pair.uri, std::move(std::get<Response>(result)));
}

// A null cancel stands for an exchange that nobody can cancel.
bool isCancelled(const std::shared_ptr<ExchangeCancel>& cancel) { return cancel && cancel->cancelled(); }

bool passed(OnDemandWorker::TimePoint until) {
  // TimePoint::max() means that there is no end, here and in exchangeLimit.
  return until != OnDemandWorker::TimePoint::max() && std::chrono::steady_clock::now() >= until;
}

// The exchange's limit: TARNWICK_EXCHANGE_TIMEOUT, or the whole seconds
// left until `until` (rounded up) when those end first.
std::chrono::seconds exchangeLimit(const NetworkOptions& options, OnDemandWorker::TimePoint until) {
  if (until == OnDemandWorker::TimePoint::max()) return options.exchangeTimeout;
  const auto left = until - std::chrono::steady_clock::now();
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  // With an exchange timeout of 60 s, 2.3 s left gives 3 s, 90 s left gives 60 s, and an end
  // already 1.5 s past gives 0. Because of the rounding up, a deadline cut to `until` runs out no
  // earlier than `until` itself, so workerExchange can then report the failure as a cancel.
  return std::clamp(seconds, std::chrono::seconds(0), options.exchangeTimeout);
}

ExchangeResult performExchangeBy(const Request& request, Console& console, const Settings& settings,
                                 std::shared_ptr<ExchangeCancel> cancel, OnDemandWorker::TimePoint until) {
  const std::optional<HostPort> proxy = outboundProxy(settings);
  const NetworkOptions options = networkOptionsFromSettings(settings);
  // The deadline starts counting here, before the host lookup and the connect, and carries the
  // cancel to every wait of the exchange.
  const Deadline deadline(exchangeLimit(options, until), std::move(cancel));
  if (isHttps(request.uri)) return secureExchange(request, tlsPeer(request), proxy, options, deadline, console);
  return plainExchange(request, proxy, options, deadline, console);
}

// An exchange run for a reader that gives up at `until` ends then, as a
// cancel from that reader would end it.
void cancelWhenPassed(const std::shared_ptr<ExchangeCancel>& cancel, OnDemandWorker::TimePoint until) {
  if (cancel && passed(until)) cancel->cancel();
}

// One queued item on the worker. However a cancelled exchange ended (a
// failed wait, a stream cut short), its failure says it was cancelled.
Answer workerExchange(const RequestPair& pair, Console& console, const Settings& settings,
                      const std::shared_ptr<ExchangeCancel>& cancel,
                      OnDemandWorker::TimePoint until = OnDemandWorker::TimePoint::max(),
                      const std::function<void()>& beforeSend = nullptr) {
  // The cancel is brought up to date before it is read. An item whose reader gave up while it was
  // queued therefore ends without opening a connection or calling beforeSend.
  cancelWhenPassed(cancel, until);
  if (isCancelled(cancel)) throw NetworkError("the request was cancelled before it was sent");
  // Runs outside the try block, so an exception from beforeSend reaches the reader unchanged and
  // the exchange does not start.
  if (beforeSend) beforeSend();
  ExchangeResult result;
  try {
    result = performExchangeBy(pair.request, console, settings, cancel, until);
  } catch (...) {
    // A cancel shows up as whatever failure the interrupted wait or read produced. The state of
    // the cancel, not the type of the exception, decides which text the reader gets.
    cancelWhenPassed(cancel, until);
    if (isCancelled(cancel)) throw NetworkError("the request was cancelled");
    throw;
  }
  // A stream cut short by a cancel can also come back as a value instead of an exception, so the
  // same test is repeated here.
  if (auto* error = std::get_if<StreamError>(&result)) {
    cancelWhenPassed(cancel, until);
    if (isCancelled(cancel)) throw NetworkError("the request was cancelled");
    throw NetworkError("davuZADA error: [" + printStreamError(*error) + "]");
  }
  return answerOf(pair.uri, std::move(std::get<Response>(result)));
}

}  // namespace

HostPort readAuthorityText(const std::string& text, int defaultPort) {
  // Declared to return a HostPort, though it only throws, so that each check can be written as a
  // return. The password is masked because the text ends up in the message.
  const auto fail = [&]() -> HostPort {
    throw NetworkError("unreadable host and port " + quoteText(maskUserInfoPassword(text)));
  };
  const size_t at = text.find('@');
  const std::string rest = at == std::string::npos ? text : text.substr(at + 1);
  const size_t colon = rest.find(':');
  // Without a colon the whole rest is the host and the default port stands. The split is at the
  // first colon, so a bracketed IPv6 address such as "[::1]:80" is refused: its port text would be
  // ":1]:80".
  HostPort out{rest.substr(0, colon), defaultPort};
  if (out.host.empty() || out.host.find_first_of(" \t\r\n@/") != std::string::npos) return fail();
  if (colon == std::string::npos) return out;
  const std::string digits = rest.substr(colon + 1);
  // A colon with nothing after it is refused. At most five digits keep std::stoi from overflowing;
  // 70000 passes here and fails the range check below.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return fail();
  out.port = std::stoi(digits);
  if (out.port < 1 || out.port > 65535) return fail();
  return out;
}

HostPort plainPeer(const Request& request, const std::optional<HostPort>& proxy) {
  // With a proxy the request's own authority is not read at all, so a missing or unreadable host
  // goes unnoticed here.
  return proxy ? *proxy : readAuthorityText(requestAuthority(request), 80);
}

HostPort tlsPeer(const Request& request) {
  HostPort target = readAuthorityText(requestAuthority(request), 443);
  if (!isHttps(request.uri)) target.port = 443;
  return target;
}

std::optional<HostPort> outboundProxy(const Settings& settings) {
  const std::optional<std::string> value = get_env_setting(settings, kProxySetting);
  if (!value) return std::nullopt;
  const std::optional<Uri> uri = parseAbsoluteUri("proxy://" + *value + "/");
  if (!uri || !uri->authority)
    throw NetworkError(std::string(kProxySetting) + " is not a host with an optional port: " +
                       quoteText(maskUserInfoPassword(*value)));
  UriAuthority authority = *uri->authority;
  // Only the host and the port are needed to connect; the user information is dropped.
  authority.userInfo.clear();
  return readAuthorityText(authorityText(authority), 80);
}

ExchangeResult performExchange(const Request& request, Console& console, const Settings& settings,
                               std::shared_ptr<ExchangeCancel> cancel) {
  return performExchangeBy(request, console, settings, std::move(cancel), OnDemandWorker::TimePoint::max());
}

Answer doHTTPreq(const RequestPair& pair, Console& console, const Settings& settings) {
  return directAnswer(pair, performExchange(pair.request, console, settings), "doHTTPreq", console);
}

// Uses TLS whatever the scheme of the request, while doHTTPreq lets the scheme decide. Its
// deadline has no cancel, so only the time limits end it.
Answer doHTTPSreq(const RequestPair& pair, Console& console, const Settings& settings) {
  const std::optional<HostPort> proxy = outboundProxy(settings);
  const NetworkOptions options = networkOptionsFromSettings(settings);
  const Deadline deadline(options.exchangeTimeout);
  ExchangeResult result = secureExchange(pair.request, tlsPeer(pair.request), proxy, options, deadline, console);
  return directAnswer(pair, std::move(result), "doHTTPSreq", console);
}

std::shared_ptr<RequestChannel> startSlowConnChan(Console& console, std::chrono::milliseconds idleLimit) {
  return std::make_shared<RequestChannel>(console, "HTTPlow:slowconnchan", idleLimit);
}

Slot<Answer> queueExchange(RequestChannel& channel, RequestPair pair, Console& console, const Settings& settings,
                           std::shared_ptr<ExchangeCancel> cancel) {
  Slot<Answer> reply;
  auto guard = std::make_shared<Slot<Answer>::Guard>(reply);
  // The pair is moved into the action, but console and settings are held by reference. The action
  // shares the guard, which therefore lives as long as the action does, whether or not it has run.
  channel.push([reply, guard, pair = std::move(pair), &console, &settings, cancel = std::move(cancel)]() mutable {
    // The exchange runs inside fulfil, so its answer or failure belongs to the reply and not to
    // the thread that runs the queue.
    reply.fulfil([&] { return workerExchange(pair, console, settings, cancel); });
  });
  return reply;
}

QueuedExchange queueExchangeTurn(RequestChannel& channel, RequestPair pair, Console& console,
                                 const Settings& settings, std::shared_ptr<ExchangeCancel> cancel,
                                 std::function<void()> beforeSend) {
  Slot<Answer> reply;
  auto guard = std::make_shared<Slot<Answer>::Guard>(reply);
  const std::shared_ptr<const OnDemandWorker::Turn> turn = channel.pushTurn(
      [reply, guard, pair = std::move(pair), &console, &settings, cancel = std::move(cancel),
       beforeSend = std::move(beforeSend)](OnDemandWorker::TimePoint until) mutable {
        // The end is given when the action runs, not when it is queued, so a reader that claims
        // the turn can bring its own limit. beforeSend is called only if the request is still
        // wanted by then.
        reply.fulfil([&] { return workerExchange(pair, console, settings, cancel, until, beforeSend); });
      });
  // Claimed by a reader of the reply: runs the exchange in its turn on the
  // reader's thread (see OnDemandWorker::pushTurn).
  auto claim = std::make_shared<ClaimableAction>(
      console, "HTTPlow:slowconnchan", [] {},
      [turn](OnDemandWorker::TimePoint until) { return turn->runBy(until); });
  // Ties the claim to the reply, so that a reader waiting on it can run the exchange. The claim
  // holds the turn as well, which keeps it alive for as long as the claim exists.
  reply.producedBy(claim);
  return QueuedExchange{reply, std::move(claim), turn};
}

}  // namespace tarnwick
