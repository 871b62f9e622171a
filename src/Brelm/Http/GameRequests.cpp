#include "Brelm/Http/GameRequests.h"

#include <algorithm>

#include "Brelm/Http/ApiStatus.h"
#include "Brelm/HttpLowlevel/SslConn.h"
#include "Brelm/HttpLowlevel/Workers.h"
#include "Logging/TextLogWriters.h"
#include "Util/Mask.h"
#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// What the "HTTP:mv_val" action hands back: the page and its status holder.
struct Fetched {
  PageResult page;
  ApiStatusSlot status;
};

TarnwickException tooManyRedirects(const Uri& uri) {
  return InternalError("Too many redirects (more than " + std::to_string(kMaxRedirectHops) + ") from " + shownUri(uri));
}

RequestContext contextOf(const ConnectionType& connection) {
  return RequestContext{connection.browserCookie, connection.serverUserAgent, connection.serverBaseUri};
}

std::string cutAtSemicolon(const std::string& text) { return text.substr(0, text.find(';')); }

HeaderList headersNamed(const HeaderList& headers, std::initializer_list<std::string_view> names) {
  HeaderList out;
  for (const auto& header : headers)
    if (std::find(names.begin(), names.end(), header.first) != names.end()) out.push_back(header);
  return out;
}

// An answer's headers as passed on: a Set-Cookie from outside the cookie
// scope is dropped, so it can never reach the session.
HeaderList scopedHeaders(const HeaderList& headers, const Uri& answeredUri, const Uri& base) {
  if (isInCookieScope(answeredUri, base)) return headers;
  HeaderList out;
  for (const auto& header : headers)
    if (header.first != "Set-Cookie") out.push_back(header);
  return out;
}

std::optional<std::string> cookieFor(const Uri& target, const RequestContext& context) {
  return isInCookieScope(target, context.baseUri) ? context.cookie : std::nullopt;
}

InternalConsistencyError unreadableLocation(const std::string& location) {
  return InternalConsistencyError("Error parsing redirect: unreadable location " +
                                  maskTextPasswords(quoteText(location)));
}

// A redirect target: an absolute URI, else what parseServerUrl makes of it.
Uri redirectTarget(const std::string& location, Console& console) {
  if (auto absolute = parseAbsoluteUri(location)) return *absolute;
  if (auto repaired = parseServerUrl(location, console)) return *repaired;
  throw unreadableLocation(location);
}

// A redirect on the browser's road: nothing when it is to be followed (to
// the game's own hosts over http or https), else the redirect answer as the
// page, whose URI is the absolute target, for the browser to follow so that
// the other site's page opens in its own origin. A target of another
// scheme, or without a host, is an unreadable location.
std::optional<PageResult> redirectLeavingTheGame(const Answer& answer, const HeaderList& headers,
                                                 const std::string& location, const Uri& target, const Uri& base) {
  const Uri absolute = resolveAgainstBase(target, base);
  const std::string scheme = absolute.schemeName();
  if ((scheme != "http" && scheme != "https") || absolute.host().empty()) throw unreadableLocation(location);
  if (isGameOwnHost(absolute, base)) return std::nullopt;
  return PageResult{answer.body, absolute, headers, answer.code};
}

PageResult singlereqHops(const Uri& uri, const std::optional<Params>& params, const RequestContext& context,
                         bool single, const Services& services, int hopsLeft, bool gameHostsOnly) {
  const Uri absolute = resolveAgainstBase(uri, context.baseUri);
  Answer answer = doHTTPreq(makeFormRequest(context.userAgent, cookieFor(absolute, context), absolute, params),
                            services.console, services.settings);
  const HeaderList headers = scopedHeaders(answer.headers, absolute, context.baseUri);
  if (single || answer.code / 100 != 3) return PageResult{std::move(answer.body), absolute, headers};

  const std::optional<std::string> location = findHeader(answer.headers, "Location");
  if (!location) throw InternalError("Error parsing redirect: No location header");
  const HeaderList cookieHeaders = headersNamed(headers, {"Set-Cookie"});
  RequestContext next = context;
  if (!cookieHeaders.empty()) {
    next.cookie = cutAtSemicolon(cookieHeaders.front().second);
    services.console.printLine("set-cookie_single: " + maskCookieText(*next.cookie));
  }
  services.console.printLine("  DEBUG singlereq gotpage: " + shownUri(absolute));
  services.console.printLine("    hdrs: " + printValue(maskSetCookieHeaders(answer.headers)));
  services.console.printLine("    constructed cookie: " +
                             printValue(next.cookie ? std::optional(maskCookieText(*next.cookie)) : std::nullopt));
  const Uri target = redirectTarget(*location, services.console);
  if (gameHostsOnly)
    if (auto leaving = redirectLeavingTheGame(answer, headers, *location, target, context.baseUri))
      return std::move(*leaving);
  if (hopsLeft <= 0) throw tooManyRedirects(absolute);
  PageResult inner = singlereqHops(target, std::nullopt, next, false, services, hopsLeft - 1, gameHostsOnly);
  inner.headers.insert(inner.headers.begin(), cookieHeaders.begin(), cookieHeaders.end());
  return inner;
}

RawRetrieveResult httpreqHops(const RefType& ref, const Uri& uri, const std::optional<Params>& params, bool reload,
                              const std::string& workingDirectory, int hopsLeft,
                              const std::shared_ptr<ExchangeCancel>& cancel);

std::string timingText(const Uri& uri, const std::optional<Params>& params) {
  std::string text = shownUri(uri);
  if (params) text += " " + printValue(loggedParams(*params, uri.path));
  return text;
}

// When an exchange was queued and ended, and when the exchange before it in
// its class ended: its logged time is its own, from the later of its
// queueing and that end to its own end, however late its reply is taken.
struct ExchangeTimes {
  Timestamp start;
  Timestamp previous;
  Timestamp end;
};

// Notes the exchange's end as its reply is filled, and makes it the end of
// the previous request of its class for the next one.
std::shared_ptr<ExchangeTimes> timeExchange(const Services& services, const ConnectionType& connection,
                                            const Slot<Answer>& reply, Timestamp start) {
  auto times = std::make_shared<ExchangeTimes>(ExchangeTimes{start, start, start});
  Slot<Answer>(reply).whenFilled([times, &clock = services.clock, lastEnd = connection.lastRequestEnd] {
    try {
      times->end = clock.now();
      if (lastEnd)
        lastEnd->update([&](Timestamp old) {
          times->previous = old;
          return times->end;
        });
    } catch (...) {
      // A clock that fails leaves the times as they were.
    }
  });
  return times;
}

// Steps after the worker's reply: timing line, then the page or the redirect.
Fetched takeReply(const RefType& ref, const Uri& uri, const Uri& absolute, const std::optional<Params>& params,
                  bool reload, const std::string& workingDirectory, int hopsLeft, const Slot<Answer>& reply,
                  const ExchangeTimes& times, const ApiStatusSlot& status,
                  const std::shared_ptr<ExchangeCancel>& cancel) {
  const Services& services = ref.globalStuff->services;
  // Read in place: the reply slot has other readers, so its answer stays.
  const Answer& answer = [&]() -> const Answer& {
    try {
      return reply.get();
    } catch (...) {
      throw HttpRequestException(absolute, std::current_exception());
    }
  }();
  log_request_timing(ref, timingText(uri, params), std::max(times.start, times.previous), times.end);

  const RequestContext context = contextOf(refConnection(ref));
  const HeaderList headers = scopedHeaders(answer.headers, absolute, context.baseUri);
  if (answer.code / 100 != 3) return Fetched{PageResult{answer.body, absolute, headers}, status};

  const std::optional<std::string> location = findHeader(answer.headers, "Location");
  if (!location) throw InternalConsistencyError("Error parsing redirect: No location header");
  if (hopsLeft <= 0) throw tooManyRedirects(absolute);
  const std::optional<Uri> absoluteTarget = parseAbsoluteUri(*location);
  const Uri target = absoluteTarget ? *absoluteTarget : redirectTarget(*location, services.console);
  const bool gameHostsOnly = onBrowserRoad(ref);
  if (gameHostsOnly)
    if (auto leaving = redirectLeavingTheGame(answer, headers, *location, target, context.baseUri)) {
      services.console.printLine("DEBUG ==> remote redirected " + shownUri(absolute) + " => " +
                                 shownUri(leaving->uri) + " (another site: handed to the browser)");
      return Fetched{std::move(*leaving), status};
    }
  if (absoluteTarget) {
    services.console.printLine("DEBUG ==> remote redirected " + shownUri(absolute) + " => " + shownUri(target));
    return Fetched{singlereqHops(target, std::nullopt, context, false, services, hopsLeft - 1, gameHostsOnly), status};
  }
  RawRetrieveResult inner = httpreqHops(ref, target, std::nullopt, reload, workingDirectory, hopsLeft - 1, cancel);
  const PageResult& page = inner.page.get();
  HeaderList joined = headersNamed(headers, {"Location", "Set-Cookie"});
  joined.insert(joined.end(), page.headers.begin(), page.headers.end());
  return Fetched{PageResult{page.body, page.uri, std::move(joined)}, inner.statusSlot.get()};
}

bool isRedirect(const Slot<Answer>& reply) {
  try {
    return reply.get().code / 100 == 3;
  } catch (...) {
    return false;
  }
}

// Whether a reader of the page may take the reply over on its own thread:
// it runs the exchange in its turn (or waits for it) until its time limit,
// and the reply then waits for nothing more (no redirect to follow). A
// redirect is followed on a thread of its own ("HTTP:mv_val"), as the
// reader's time limit must bound its wait.
bool replyTakenAtOnce(const Slot<Answer>& reply, ClaimableAction::TimePoint until,
                      const std::weak_ptr<ClaimableAction>& takeOver) {
  if (!reply.awaitUntil(until)) return false;
  if (until != ClaimableAction::TimePoint::max() && std::chrono::steady_clock::now() >= until) return false;
  if (!isRedirect(reply)) return true;
  if (const auto action = takeOver.lock()) ClaimableAction::forkUnlessClaimed(action, fork_logged, true);
  return false;
}

constexpr const char* kStatusReloadLabel = "HTTP:load_api_status_to_mv";

// The status reload behind a page: its request is queued right behind the
// page's, and as soon as the page's answer is in, a thread of its own
// ("HTTP:load_api_status_to_mv") sends it in its turn and loads the answer
// into the new holder, whatever the page's scripts and reply still take. A
// reader of the holder that comes first runs the load itself (it is the
// holder's producer). Either way the holder is filled within the network
// time limit from the page's answer: past it the status request is
// cancelled and the holder gets that failure, so nothing that waits for the
// status after the page (its page-load row, the next page) waits longer.
void startStatusReload(const RefType& ref, const QueuedExchange& page, ApiStatusSlot status,
                       const std::string& workingDirectory) {
  const Services& services = ref.globalStuff->services;
  const ApiStatusLoad reload = requestApiStatusLoad(ref, status, workingDirectory, true);
  status.producedBy(reload.action);
  // Once the page's exchange has let go of the queue, so that the thread
  // finds its turn there.
  page.place->whenDone([&services, reload, status]() mutable {
    try {
      fork_logged(services.console, kStatusReloadLabel, [&services, reload, status]() mutable {
        try {
          awaitGameClient(status, services.settings, reload.cancel);
        } catch (...) {
          // The status's own failure is in the holder already; a wait past
          // the limit puts its failure there.
          status.fail(std::current_exception());
        }
      });
    } catch (...) {
      status.fail(std::current_exception());
    }
  });
}

// The check made right before a page fetched with scripts is sent: a page
// whose browser has gone while it waited for its turn is not sent.
std::function<void()> browserStillThere(const RefType& ref, const Uri& uri) {
  return [ref, shown = uri.toString()] {
    if (!pageBrowserGone(ref)) return;
    ref.globalStuff->services.console.printLine("INFO: browser closed the connection, request not sent: " + shown);
    throw InternalError("the browser closed the connection before the request was sent: " + shown);
  };
}

RawRetrieveResult httpreqHops(const RefType& ref, const Uri& uri, const std::optional<Params>& params, bool reload,
                              const std::string& workingDirectory, int hopsLeft,
                              const std::shared_ptr<ExchangeCancel>& cancel) {
  const Services& services = ref.globalStuff->services;
  const std::shared_ptr<SessionDataType>& session = refSessionData(ref);
  ApiStatusSlot status;
  if (reload)
    session->apiStatusVar.set(status);
  else
    status = session->apiStatusVar.get();

  RawRetrieveResult result;
  result.cancel = [cancel] { cancel->cancel(); };
  bool loaderStarted = false;
  try {
    const Timestamp start = services.clock.now();
    const ConnectionType& connection = refConnection(ref);
    const Uri absolute = resolveAgainstBase(uri, connection.serverBaseUri);
    const RequestContext context = contextOf(connection);
    if (!connection.requestChannel) throw InternalConsistencyError("the request record has no request worker");
    const QueuedExchange queued = queueExchangeTurn(
        *connection.requestChannel, makeFormRequest(context.userAgent, cookieFor(absolute, context), absolute, params),
        services.console, services.settings, cancel, reload ? browserStillThere(ref, uri) : nullptr);
    const Slot<Answer> reply = queued.reply;
    const std::shared_ptr<const ExchangeTimes> times = timeExchange(services, connection, reply, start);
    if (reload) {
      // From here on the guard fills the holder if the loader never runs.
      loaderStarted = true;
      startStatusReload(ref, queued, status, workingDirectory);
    }
    auto pageGuard = std::make_shared<Slot<PageResult>::Guard>(result.page);
    auto statusGuard = std::make_shared<Slot<ApiStatusSlot>::Guard>(result.statusSlot);
    auto self = std::make_shared<std::weak_ptr<ClaimableAction>>();
    const auto takeOver = std::make_shared<ClaimableAction>(
        services.console, "HTTP:mv_val",
        [=, turn = queued.turn]() mutable {
          try {
            Fetched fetched = takeReply(ref, uri, absolute, params, reload, workingDirectory, hopsLeft, reply,
                                        *times, status, cancel);
            result.statusSlot.set(fetched.status);
            result.page.set(std::move(fetched.page));
          } catch (...) {
            result.statusSlot.fail(std::current_exception());
            result.page.fail(std::current_exception());
          }
          (void)pageGuard;
          (void)statusGuard;
          (void)turn;
        },
        [reply, self](ClaimableAction::TimePoint until) { return replyTakenAtOnce(reply, until, *self); });
    *self = takeOver;
    // A reader of the page takes the reply over itself and, first, runs the
    // exchange in its turn on its own thread. When the reply comes with no
    // reader about to take it, a thread of its own does.
    result.page.producedBy(takeOver);
    result.statusSlot.producedBy(takeOver);
    Slot<Answer>(reply).whenFilled([takeOver] { ClaimableAction::forkUnlessClaimed(takeOver, fork_logged); });
  } catch (...) {
    if (reload && !loaderStarted) status.fail(std::current_exception());
    result.statusSlot.fail(std::current_exception());
    result.page.fail(std::current_exception());
  }
  return result;
}

}  // namespace

std::optional<Uri> parseServerUrl(const std::string& text, Console& console) {
  if (auto uri = parseUriReference(text)) return uri;
  std::string repaired = text;
  std::replace(repaired.begin(), repaired.end(), ' ', '+');
  console.printLine("BRELM SERVER BUG: parse failure, invalid URL received from server: " +
                    maskTextPasswords(quoteText(text)) + " (shout at Pobble or KTVanner)");
  console.printLine("  using " + maskTextPasswords(quoteText(repaired)) + " instead");
  return parseUriReference(repaired);
}

Uri resolveAgainstBase(const Uri& reference, const Uri& base) {
  if (!base.isAbsolute())
    throw InternalConsistencyError("the game server's base URI is not absolute: " + shownUri(base));
  return resolveUri(reference, base);
}

bool isGameServerHost(const Uri& uri, const Uri& base) {
  return uri.host() == base.host();  // host() is lower-cased
}

namespace {

// The port a URI reaches: the one written, else its scheme's default.
std::string effectivePort(const Uri& uri) {
  if (uri.authority && uri.authority->port.size() > 1) return uri.authority->port.substr(1);
  const std::string scheme = uri.schemeName();
  return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

// The domain under which the hosts are the game's own: the game server's
// host name without its first label when at least two labels remain, else
// the name itself (so that it is never a top-level domain alone); none for
// a name of one label (localhost), which has only itself.
std::optional<std::string> gameDomain(const std::string& gameHost) {
  const size_t dot = gameHost.find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string parent = gameHost.substr(dot + 1);
  return parent.find('.') == std::string::npos ? gameHost : parent;
}

}  // namespace

bool isGameOwnHost(const Uri& uri, const Uri& base) {
  const std::string host = uri.host();
  const std::string gameHost = base.host();
  if (host.empty() || gameHost.empty()) return false;
  if (isIpAddress(gameHost)) return host == gameHost && effectivePort(uri) == effectivePort(base);
  if (host == gameHost) return true;
  const std::optional<std::string> domain = gameDomain(gameHost);
  return domain && host.size() > domain->size() + 1 && host.ends_with("." + *domain);
}

bool isInCookieScope(const Uri& uri, const Uri& base) {
  return isGameServerHost(uri, base) && (base.schemeName() != "https" || uri.schemeName() == "https");
}

PageResult singlereq(const Uri& uri, const std::optional<Params>& params, const RequestContext& context, bool single,
                     const Services& services) {
  return singlereqHops(uri, params, context, single, services, kMaxRedirectHops, false);
}

RawRetrieveResult httpreq(const RefType& ref, const Uri& uri, const std::optional<Params>& params, bool reload,
                          const std::string& workingDirectory) {
  return httpreqHops(ref, uri, params, reload, workingDirectory, kMaxRedirectHops,
                     std::make_shared<ExchangeCancel>());
}

RawRetrieveFunction gameServerRetrieve(std::string workingDirectory) {
  return [workingDirectory = std::move(workingDirectory)](const RefType& ref, const Uri& uri,
                                                          const std::optional<Params>& params, bool reload) {
    return httpreq(ref, uri, params, reload, workingDirectory);
  };
}

}  // namespace tarnwick
