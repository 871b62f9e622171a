// HTTP exchanges: the session's request workers and the direct requests.
// Every exchange opens a connection of its own and closes it after the
// response. Transport by URI and outbound proxy (TARNWICK_USE_PROXY_SERVER,
// read at every exchange):
//   "http:"  without proxy: plain TCP to the request's host (port 80 when
//            none is named), request line with the absolute URI;
//            with proxy: plain TCP to the proxy, the same request.
//   "https:" without proxy: TLS to the URI's host and port (443 when none);
//            with proxy: a CONNECT tunnel through the proxy, then TLS.
// Plain exchanges put "Connection: close" first; TLS exchanges send no
// Connection header. Time limits and trusted roots: networkOptionsFromSettings.
// Every exchange (connect, tunnel, handshake, request and the whole reply)
// ends within TARNWICK_EXCHANGE_TIMEOUT from its start, whatever pace the
// peer keeps; running past it is a NetworkError like the limit on a single
// wait (TARNWICK_NETWORK_TIMEOUT).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Brelm/HttpLowlevel/Message.h"
#include "Records/Records.h"
#include "Util/Console.h"
#include "Util/Settings.h"
#include "Util/Sync.h"

namespace tarnwick {

// An answered request: the URI the request was made for, the body, the
// headers in received order and the status code.
struct Answer {
  Uri uri;
  std::string body;
  Headers headers;
  int code = 0;
};

// A host name and a port to connect to.
struct HostPort {
  std::string host;
  int port = 0;
  bool operator==(const HostPort&) const = default;
};

// Reads an authority text: optional user information ending in "@" (not
// used), the host (up to the first ":"), optionally ":" and decimal digits,
// nothing more. Without a port, defaultPort. Fails with NetworkError.
HostPort readAuthorityText(const std::string& text, int defaultPort);

// The outbound proxy of TARNWICK_USE_PROXY_SERVER (host with optional port,
// 80 by default); absent when unset. An unreadable value fails with
// NetworkError before any connection is opened.
std::optional<HostPort> outboundProxy(const Settings& settings);

// The TCP peer of a plain exchange: the proxy when one is set, else the
// request's Host value (its URI's authority without one), port 80 when it
// names none.
HostPort plainPeer(const Request& request, const std::optional<HostPort>& proxy);

// The server of a TLS exchange: the request's host, on the port an "https:"
// URI names, else on 443 (also for TLS forced on an "http:" URI).
HostPort tlsPeer(const Request& request);

// One exchange chosen as described at the top. Stream failures come back as
// the value; failures to find the authority, connect, run the handshake or
// meet the time limit are raised, as is a cancel (through `cancel`, from
// any thread), which ends the exchange's waits at once.
ExchangeResult performExchange(const Request& request, Console& console, const Settings& settings,
                               std::shared_ptr<ExchangeCancel> cancel = nullptr);

// The direct request, in the caller's thread. A StreamError prints
// "doHTTPreq: " + printStreamError and raises InternalError
// "doHTTPreq[" + printStreamError + "]"; other failures pass unchanged.
Answer doHTTPreq(const RequestPair& pair, Console& console, const Settings& settings);

// Always TLS, whatever the URI's scheme: to the URI's port for an "https:"
// URI that names one, else to 443; with the outbound proxy set, through a
// CONNECT tunnel as for "https:" above. Texts "doHTTPSreq: " and
// "doHTTPSreq[".
Answer doHTTPSreq(const RequestPair& pair, Console& console, const Settings& settings);

// How long a request worker waits for the next request before it ends.
inline constexpr std::chrono::milliseconds kWorkerIdleLimit = std::chrono::minutes(1);

// Makes a request queue whose items run one at a time in queue order: those
// of queueExchange on its worker thread ("HTTPlow:slowconnchan"), those of
// queueExchangeTurn on the threads that wait for them (OnDemandWorker). The
// worker starts with the first item queued for it, ends once it has found
// nothing to run for idleLimit, and starts again with the next one; a close
// starts it for what is left, and it ends as soon as the queue is empty. A
// failing item never stops the queue.
std::shared_ptr<RequestChannel> startSlowConnChan(Console& console,
                                                  std::chrono::milliseconds idleLimit = kWorkerIdleLimit);

// Puts one exchange on a worker's queue and returns its reply slot at once.
// The worker fills the slot with the answer; a StreamError becomes
// NetworkError "davuZADA error: [" + printStreamError + "]"; any other
// failure is stored as it is. A cancel through `cancel` ends the exchange
// at once, or skips it when it has not started, so the worker goes on
// with the next item; the slot then holds NetworkError "the request was
// cancelled" (or "the request was cancelled before it was sent").
Slot<Answer> queueExchange(RequestChannel& channel, RequestPair pair, Console& console, const Settings& settings,
                           std::shared_ptr<ExchangeCancel> cancel = nullptr);

// An exchange queued for the thread that waits for its reply.
struct QueuedExchange {
  Slot<Answer> reply;
  // Kept by whoever will read the reply; the reply's readers run the
  // exchange through it (Slot::producedBy).
  std::shared_ptr<ClaimableAction> turn;
  // The exchange's place in the queue (OnDemandWorker::Turn::whenDone).
  std::shared_ptr<const OnDemandWorker::Turn> place;
};

// queueExchange for a reader that comes at once: the exchange is queued in
// its turn (OnDemandWorker::pushTurn) and wakes no thread. A reader of the
// reply runs it on its own thread once every earlier item of the queue has
// run (running on the way those whose readers do not wait for them), or
// waits while another thread runs an earlier one. A reader that waits with
// a time limit ends the exchange at that limit as its cancel would (the
// exchange's limit is then the whole seconds left, rounded up), so its
// wait ends as a wait for the worker would; an earlier exchange it runs on
// its way ends at that limit too, so no reader is held past its limit by
// another's exchange. Otherwise as queueExchange; an exchange that nobody
// waits for runs once a later item's reader or the worker passes it, at
// the latest when the queue is closed: a caller whose reader may come late
// starts one itself (Slot::produceInBackground). beforeSend, when given,
// runs right before the request is sent, on the thread that sends it; a
// failure it raises ends the exchange unsent and fills the reply.
QueuedExchange queueExchangeTurn(RequestChannel& channel, RequestPair pair, Console& console,
                                 const Settings& settings, std::shared_ptr<ExchangeCancel> cancel = nullptr,
                                 std::function<void()> beforeSend = nullptr);

}  // namespace tarnwick
