#include "proxy/Dispatcher.h"

#include <sys/stat.h>

#include "Brelm/Api.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "HardcodedGameStuff/MessageBoxes.h"
#include "Logging/TextLogWriters.h"
#include "Util/Files.h"
#include "Util/Form.h"
#include "Util/SecretCompare.h"
#include "proxy/ChatHandler.h"
#include "proxy/CustomPages.h"
#include "proxy/DispatcherImpl.h"
#include "proxy/LoginHandling.h"
#include "proxy/PrinterStage.h"
#include "proxy/RequestRecord.h"
#include "proxy/RequestValues.h"
#include "proxy/Responses.h"

namespace tarnwick {
namespace {

// What every step of one dispatch needs.
struct Dispatch {
  const RoadPartsPtr& parts;
  const Uri& requestUri;
  const std::optional<Params>& bodyParams;
  const RefType& base;
  Params params;      // query, then body parameters
  std::string shown;  // the printed request URI of the timing labels
};

Console& consoleOf(const RefType& ref) { return ref.globalStuff->services.console; }

// The page the browser asked for, fetched on the browser's road.
PageOutcome fetchPage(const Dispatch& d, const RefType& ref) {
  RefType road = ref;
  road.otherStuff.browserPage = true;
  return refProcessPageAtOnce(road)(road, d.requestUri, d.bodyParams).get();
}

// A page that goes out without the printer stage (a failure's page), with
// the game's content type as a printed page has it.
Response unprintedReply(const PageOutcome& outcome) {
  return withGameContentType(htmlResponse(outcome.page.body), outcome.page.uri, outcome.page.headers);
}

// A game redirect to another site, which the browser's road does not
// follow: the browser is sent there itself, so that the other site's page
// opens in its own origin, not in the proxy's.
Response redirectToOtherSite(const PageResult& page) {
  return makeResponse(*page.redirectStatus, {{"Location", page.uri.toString()}, {"Cache-Control", "no-cache"}}, "");
}

PageOutcome withRedBox(PageOutcome outcome, const std::string& message) {
  outcome.success = false;
  outcome.page.body = addErrorMessageToPage(message, outcome.page.body);
  return outcome;
}

// A route that needs a readable state, taken while the state is unreadable:
// the path is requested from the game server like a page.
Response unreadableStateFallback(const Dispatch& d, const RefType& ref) {
  consoleOf(ref).printLine(
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
      "don't log in while in valhalla!");
  const PageOutcome outcome = fetchPage(d, ref);
  if (!outcome.success) return unprintedReply(outcome);
  if (outcome.page.redirectStatus) return redirectToOtherSite(outcome.page);
  const std::string& path = outcome.page.uri.path;
  if (path == "/fight.php" || path == "/choice.php")
    return htmlResponse(addErrorMessageToPage("Error: tarnwick can't read state!", outcome.page.body));
  return withGameContentType(runPrinterStage(*d.parts, ref, d.requestUri, outcome.page.uri,
                                             passedOnHeaders(outcome.page.headers), d.bodyParams, outcome.page.body),
                             outcome.page.uri, outcome.page.headers);
}

Response customPage(const Dispatch& d, const RefType& ref, const CustomPageHandler& handler) {
  const std::string expected = getApiInfo(ref).apiPwd();
  const std::optional<std::string> pwd = firstParam(d.params, "pwd");
  if (!secretMatches(pwd, expected)) return htmlResponse("Invalid pwd field");
  return handler(*d.parts, CustomPageRequest{ref, d.requestUri, d.bodyParams, d.params});
}

// While intercept.lua runs for the page the browser asked for, the page
// requests of the session's script states go on the browser's road and
// what the game answered them is noted (page requests are dispatched one
// at a time, so the session's one cell serves).
class BrowserPageScope {
 public:
  explicit BrowserPageScope(const RefType& ref) : session_(refSessionData(ref)) {
    if (session_) session_->browserPageLoads.set(loads_);
  }
  ~BrowserPageScope() {
    if (session_) session_->browserPageLoads.set(nullptr);
  }
  BrowserPageScope(const BrowserPageScope&) = delete;
  BrowserPageScope& operator=(const BrowserPageScope&) = delete;
  const BrowserPageLoads& loads() const { return *loads_; }

 private:
  std::shared_ptr<SessionDataType> session_;
  std::shared_ptr<BrowserPageLoads> loads_ = std::make_shared<BrowserPageLoads>();
};

PageOutcome interceptStage(const Dispatch& d, const RefType& ref) {
  const BrowserPageScope browserPage(ref);
  ScriptResult<InterceptResult> intercepted = log_timed_action(ref, "intercepting: " + d.shown, [&] {
    return d.parts->scripts.intercept(ref, d.requestUri, d.params, requestType(d.bodyParams));
  });
  if (const auto* failure = std::get_if<ScriptFailure>(&intercepted))
    return withRedBox(PageOutcome{false, PageResult{"{ No page loaded. }", parse_uri_or_fail("/error"), {}}},
                      "intercept.lua error: " + shownFailure(*failure));
  InterceptResult& page = std::get<InterceptResult>(intercepted);
  // The page carries what the game answered to the load that gave its URI
  // (its headers, a redirect to another site); one that intercept.lua made
  // itself carries nothing.
  PageResult result{std::move(page.page), page.uri, {}};
  if (std::optional<PageResult> answer = browserPage.loads().answerFor(page.uri)) {
    result.headers = std::move(answer->headers);
    result.redirectStatus = answer->redirectStatus;
  }
  return PageOutcome{true, std::move(result)};
}

PageOutcome automateStage(const Dispatch& d, const RefType& ref, PageOutcome outcome) {
  ScriptResult<std::string> automated = log_timed_action(ref, "automating: " + d.shown, [&] {
    return d.parts->scripts.automate(ref, d.requestUri, outcome.page.uri, outcome.page.body, d.params);
  });
  if (const auto* failure = std::get_if<ScriptFailure>(&automated))
    return withRedBox(std::move(outcome), "automate.lua error: " + shownFailure(*failure));
  outcome.page.body = std::move(std::get<std::string>(automated));
  return outcome;
}

Response ordinaryRoad(const Dispatch& d, const RefType& ref) {
  const bool readable = is_state_readable(ref);
  storeStateBeforeLogout(*d.parts, ref, d.requestUri, readable);
  PageOutcome outcome = readable
                            ? interceptStage(d, ref)
                            : log_timed_action(ref, "run getpage for: " + d.shown, [&] { return fetchPage(d, ref); });
  if (!outcome.success) return unprintedReply(outcome);
  if (outcome.page.redirectStatus) return redirectToOtherSite(outcome.page);

  RefType current = ref;
  if (!readable || outcome.page.uri.path == "/afterlife.php")
    current = log_timed_action(d.base, "make ref-2 for: " + d.shown, [&] { return makeRefWith(d.parts, d.base); });
  if (is_state_readable(current)) outcome = automateStage(d, current, std::move(outcome));
  if (!outcome.success) return unprintedReply(outcome);
  return log_timed_action(current, "run handle request for: " + d.shown, [&] {
    return withGameContentType(
        runPrinterStage(*d.parts, current, d.requestUri, outcome.page.uri, {}, d.bodyParams, outcome.page.body),
        outcome.page.uri, outcome.page.headers);
  });
}

Response route(const Dispatch& d, const SessionFinder& findSession, const RefType& ref) {
  const std::string& path = d.requestUri.path;
  if (const std::optional<CustomPageHandler> handler = customPageFor(path)) {
    if (!is_state_readable(ref)) {
      // A state database that cannot be read is no fight or choice: the
      // page says so (the box of every page) instead of the game's answer.
      if (const auto unreadable = ref.globalStuff->storageStatus->unreadableMessage()) {
        consoleOf(ref).printLine(*unreadable);
        return htmlResponse("");
      }
      return unreadableStateFallback(d, ref);
    }
    return customPage(d, ref, *handler);
  }
  if (path == "/login.php" && d.bodyParams)
    return loginHandler(d.parts, findSession, d.base, ref, d.requestUri, *d.bodyParams);
  Response response = ordinaryRoad(d, ref);
  // The logout has been forwarded: the session ends, its script states go
  // now, and the browser's next request gets a fresh session.
  if (isLogoutPath(path)) end_session(*refSessionData(ref));
  return response;
}

bool isHtml(const Response& reply) {
  for (const auto& [name, value] : reply.headers)
    if (name == "Content-Type") return value.rfind("text/html", 0) == 0;
  return false;
}

// Every page tells the player, in a red box, about each database that
// cannot be written or read now: what is not saved is not silently lost.
Response withStorageBoxes(const GlobalRefStuff& global, Response reply) {
  if (!isHtml(reply)) return reply;
  const std::vector<std::string> messages = global.storageStatus->messages();
  for (auto message = messages.rbegin(); message != messages.rend(); ++message)
    reply.body = addErrorMessageToPage(*message, reply.body);
  return reply;
}

DataFileUpdateWatch::FileMark fileMark(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  const auto ns = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  return DataFileUpdateWatch::FileMark{true,
                                       static_cast<unsigned long long>(info.st_dev),
                                       static_cast<unsigned long long>(info.st_ino),
                                       static_cast<long long>(info.st_size),
                                       ns(info.st_mtim),
                                       ns(info.st_ctim)};
}

// The marks of the two stamp files that the update check reads.
DataFileUpdateWatch::StampMarks stampMarks(const GlobalRefStuff& global) {
  const std::string directory = global.workingDirectory + "cache/data/";
  return {fileMark(directory + "last_update"), fileMark(directory + "last_attempt")};
}

}  // namespace

Response dispatchRequest(const RoadPartsPtr& parts, const SessionFinder& findSession, const Uri& requestUri,
                         const std::optional<Params>& bodyParams, const RefType& base) {
  return dispatchRequest(parts, findSession, requestUri, bodyParams, base, nullptr);
}

bool DataFileUpdateWatch::mayBeDue(const GlobalRefStuff& global) const {
  const StampMarks marks = stampMarks(global);
  const Timestamp now = global.services.clock.now();
  std::lock_guard lock(mutex_);
  return !known_ || marks != marks_ || now >= dueAt_;
}

void DataFileUpdateWatch::learn(const GlobalRefStuff& global) {
  const StampMarks marks = stampMarks(global);
  std::optional<Timestamp> dueAt;
  try {
    dueAt = dataFilesQuietUntil(global.workingDirectory, global.services.clock.now());
  } catch (...) {
    // A stamp that cannot be read: the check fails there each time.
  }
  // Stamps written while they were read teach nothing.
  const bool unchanged = stampMarks(global) == marks;
  std::lock_guard lock(mutex_);
  known_ = dueAt && unchanged;
  marks_ = marks;
  dueAt_ = dueAt.value_or(Timestamp{});
}

Response dispatchRequest(const RoadPartsPtr& parts, const SessionFinder& findSession, const Uri& requestUri,
                         const std::optional<Params>& bodyParams, const RefType& base,
                         const std::shared_ptr<DataFileUpdateWatch>& dataFiles) {
  const std::shared_ptr<GlobalRefStuff> global = base.globalStuff;
  if (!dataFiles || dataFiles->mayBeDue(*global))
    parts->fork(consoleOf(base), "proxy:updatedatafiles", [parts, global, dataFiles] {
      parts->updateDataFiles(*global);
      if (dataFiles) dataFiles->learn(*global);
    });
  const Dispatch d{
      parts, requestUri, bodyParams, base, requestParamList(requestUri, bodyParams), printedUri(requestUri)};
  const RefType ref = log_timed_action(base, "make ref for: " + d.shown, [&] { return makeRefWith(parts, base); });
  return withStorageBoxes(*global, log_timed_action(ref, "run handler for: " + d.shown,
                                                    [&] { return route(d, findSession, ref); }));
}

RefType makeRef(const RefType& base) { return makeRefWith(realRoadParts(), base); }

RequestHandler makeRequestDispatcher(SessionFinder findSession) {
  return [parts = realRoadParts(), findSession = std::move(findSession),
          dataFiles = std::make_shared<DataFileUpdateWatch>()](
             const Uri& requestUri, const std::optional<Params>& bodyParams, const RefType& base) {
    return dispatchRequest(parts, findSession, requestUri, bodyParams, base, dataFiles);
  };
}

RequestHandler makeChatHandler() {
  return [parts = realRoadParts()](const Uri& requestUri, const std::optional<Params>& bodyParams,
                                   const RefType& base) { return handleChat(parts, requestUri, bodyParams, base); };
}

}  // namespace tarnwick
