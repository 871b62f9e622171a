#include "proxy/PageProcessing.h"

#include "Brelm/Http/ApiStatus.h"
#include "HardcodedGameStuff/MessageBoxes.h"
#include "Logging/PageLoadLog.h"
#include "Logging/TextLogWriters.h"
#include "proxy/RequestValues.h"

namespace tarnwick {
namespace {

// What one processPage call carries from the caller's thread to its
// background actions.
struct PageJob {
  RoadPartsPtr parts;
  RefType ref;
  Uri requestUri;
  std::optional<Params> bodyParams;
  ApiStatusSlot statusBefore;  // the holder in place when the fetch was queued
  LocalTime start;
  std::optional<LoadedState> stateBefore;
  std::exception_ptr stateBeforeFailure;
  RawRetrieveResult fetch;
  // This page's place among its session's page-load rows, and its count
  // among the rows an orderly stop waits for; both go with the row when it
  // is queued, and are given up with the job when no row comes.
  mutable TurnOrder::Turn logTurn;
  mutable ActivityCount::Token pending;
};

Console& consoleOf(const RefType& ref) { return ref.globalStuff->services.console; }
const Settings& settingsOf(const RefType& ref) { return ref.globalStuff->services.settings; }

PageOutcome processingFailure(const std::string& failure) {
  return PageOutcome{false, PageResult{addErrorMessageToPage("process-page.lua exception: " + failure,
                                                             "{ Tarnwick page processing. }"),
                                       parse_uri_or_fail("/error"),
                                       {}}};
}

// Fills the outcome slot with the processing failure when the last holder
// drops it unfilled (an action that never ran), so no caller waits for ever.
struct OutcomeGuard {
  explicit OutcomeGuard(Slot<PageOutcome> slot) : slot(std::move(slot)) {}
  OutcomeGuard(const OutcomeGuard&) = delete;
  OutcomeGuard& operator=(const OutcomeGuard&) = delete;
  Slot<PageOutcome> slot;
  ~OutcomeGuard() {
    try {
      if (!slot.isFilled()) slot.set(processingFailure("the page was never processed"));
    } catch (...) {
      slot.fail(std::current_exception());
    }
  }
};

JsonValue awaitStatus(const RefType& ref, const ApiStatusSlot& slot) {
  try {
    return awaitGameClient(slot, settingsOf(ref));
  } catch (...) {
    consoleOf(ref).printLine("statusfunc exception: " + failureText(std::current_exception()));
    throw;
  }
}

// Reports a failure of the page-load logging: ours as "processpage logging
// error: ", any other as fork_logged reports it.
void reportLogFailure(Console& console, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TarnwickException& e) {
    console.printLine("processpage logging error: " + e.display());
  } catch (...) {
    console.printLine("WARNING: proxy:logresult exception: " + failureText(std::current_exception()));
  }
}

// "proxy:logresult": one page-load row, once the status before the page
// and the status reloaded after it are known. The row is queued in the
// page's turn among its session's rows, so a session's rows follow the
// order in which its pages were asked for even when a later page's
// statuses are known first; other sessions' rows do not wait for them.
// The row holds the page as fetched, read from the fetch slot the job
// keeps (filled by now).
void logPageLoad(const PageJob& job, const ApiStatusSlot& afterSlot, const std::optional<LoadedState>& stateAfter) {
  Console& console = consoleOf(job.ref);
  try {
    const PageResult& raw = job.fetch.page.get();
    JsonValue before = awaitStatus(job.ref, job.statusBefore);
    ApiOutcome after;
    try {
      after = afterSlot.get();
    } catch (...) {
      after = std::current_exception();
    }
    DbAction insert =
        pageload_insert(console, page_result_item(job.ref, std::move(before), job.start, job.stateBefore,
                                                  job.requestUri, job.bodyParams, raw.uri, raw.body,
                                                  std::move(after), stateAfter));
    job.logTurn.run([&console, ref = job.ref, insert = std::move(insert),
                     pending = std::make_shared<ActivityCount::Token>(std::move(job.pending))]() mutable {
      try {
        queueLogDbAction(ref, std::move(insert));
      } catch (...) {
        reportLogFailure(console, std::current_exception());
      }
    });
  } catch (...) {
    reportLogFailure(console, std::current_exception());
  }
}

// Logs the page load as soon as the status reloaded after the page is
// there: on the thread that put it there (the status reload's), or at once
// on this thread when it is there already. Whether the browser's reply has
// been written plays no part: the row is the record of what the game did.
// The holder is filled within the network time limit (httpreq), so no row
// waits longer for its status after.
void startPageLoadLog(const std::shared_ptr<const PageJob>& job, const std::optional<LoadedState>& stateAfter) {
  ApiStatusSlot after;
  try {
    after = awaitGameClient(job->fetch.statusSlot, settingsOf(job->ref));
  } catch (...) {
    return reportLogFailure(consoleOf(job->ref), std::current_exception());
  }
  after.whenReadable([job, after, stateAfter] { logPageLoad(*job, after, stateAfter); });
}

// "proxy:process": fetch, process-page.lua, then the page-load logging.
PageOutcome processFetchedPage(const std::shared_ptr<const PageJob>& job) {
  const RefType& ref = job->ref;
  const std::string shown = printedUri(job->requestUri);
  try {
    if (job->stateBeforeFailure) std::rethrow_exception(job->stateBeforeFailure);
    // The page stays in the fetch slot, which the job keeps: read in place.
    const PageResult& raw = log_timed_action(
        ref, "fetchpage: " + shown,
        [&]() -> const PageResult& { return awaitGameClient(job->fetch.page, settingsOf(ref), job->fetch.cancel); });
    ScriptResult<std::string> processed = log_timed_action(ref, "processing: " + shown, [&] {
      return job->parts->scripts.process(ref, job->requestUri, raw.uri, raw.body,
                                         scriptParamList(job->requestUri, raw.uri, job->bodyParams));
    });
    const std::optional<LoadedState> stateAfter = stateSnapshot(ref);
    startPageLoadLog(job, stateAfter);
    if (const auto* failure = std::get_if<ScriptFailure>(&processed)) {
      consoleOf(ref).printLine("Error processing page[" + shown + "]: " + shownFailure(*failure));
      return PageOutcome{
          false, PageResult{addErrorMessageToPage("process-page.lua error: " + shownFailure(*failure), raw.body),
                            raw.uri, raw.headers, raw.redirectStatus}};
    }
    return PageOutcome{
        true, PageResult{std::move(std::get<std::string>(processed)), raw.uri, raw.headers, raw.redirectStatus}};
  } catch (...) {
    const std::string failure = failureText(std::current_exception());
    consoleOf(ref).printLine("Exception while processing page[" + shown + "]: " + failure);
    return processingFailure(failure);
  }
}

// processPage, with the processing run on this thread before the return
// when the caller reads the outcome at once (readAtOnce), else left to the
// first reader or a thread of its own.
Slot<PageOutcome> startPage(const RoadPartsPtr& parts, const RefType& ref, const Uri& requestUri,
                            const std::optional<Params>& bodyParams, bool readAtOnce) {
  Slot<PageOutcome> result;
  // Held here until the end, so that a start that fails is reported below
  // with its own failure; the action holds it while it runs.
  const auto guard = std::make_shared<OutcomeGuard>(result);
  try {
    auto job = std::make_shared<PageJob>();
    job->parts = parts;
    job->ref = ref;
    // Only the fetch goes on the browser's road: process-page.lua's script
    // state, which keeps the record it is made with, and the logging do not.
    job->ref.otherStuff.browserPage = false;
    job->requestUri = requestUri;
    job->bodyParams = bodyParams;
    job->logTurn = refSessionData(ref)->pageLoadOrder->take();
    job->pending = ref.globalStuff->pageLogsPending.enter(ref.globalStuff);
    job->statusBefore = refSessionData(ref)->apiStatusVar.get();
    Clock& clock = ref.globalStuff->services.clock;
    job->start = clock.toLocal(clock.now());
    try {
      job->stateBefore = stateSnapshot(ref);
    } catch (...) {
      job->stateBeforeFailure = std::current_exception();
    }
    log_shown_pair(ref, requestUri, loggedParams(bodyParams, requestUri.path));
    job->fetch = refRawRetrieve(ref)(ref, requestUri, bodyParams, true);
    // A reader of the outcome that comes before the action's thread runs
    // the action itself (its waits are bounded like the reader's).
    auto process = std::make_shared<ClaimableAction>(
        consoleOf(ref), "proxy:process", [job = std::shared_ptr<const PageJob>(job), result, guard]() mutable {
          result.fulfil([&job] { return processFetchedPage(job); });
        });
    if (readAtOnce) {
      process->claimAndRun();
      return result;
    }
    result.producedBy(process);
    parts->fork(consoleOf(ref), "proxy:process", [process] { process->claimAndRun(); });
  } catch (...) {
    const std::string failure = failureText(std::current_exception());
    consoleOf(ref).printLine("Exception while processing page[" + printedUri(requestUri) + "]: " + failure);
    result.set(processingFailure(failure));
  }
  return result;
}

}  // namespace

Slot<PageOutcome> processPage(const RoadPartsPtr& parts, const RefType& ref, const Uri& requestUri,
                              const std::optional<Params>& bodyParams) {
  return startPage(parts, ref, requestUri, bodyParams, false);
}

Slot<PageOutcome> processPageAtOnce(const RoadPartsPtr& parts, const RefType& ref, const Uri& requestUri,
                                    const std::optional<Params>& bodyParams) {
  return startPage(parts, ref, requestUri, bodyParams, true);
}

Slot<PageOutcome> retrievePageWithoutScripts(const RefType& ref, const Uri& requestUri,
                                             const std::optional<Params>& bodyParams) {
  Slot<PageOutcome> result;
  result.fulfil([&] {
    const RawRetrieveResult fetch = refRawRetrieve(ref)(ref, requestUri, bodyParams, false);
    return PageOutcome{true, awaitGameClient(fetch.page, settingsOf(ref), fetch.cancel)};
  });
  return result;
}

ApiStatusSlot statusfunc(const RefType& ref) {
  const ApiStatusSlot current = refSessionData(ref)->apiStatusVar.get();
  awaitStatus(ref, current);
  return current;
}

ApiStatusSlot chatStatusfunc(const RefType& ref) {
  const ApiStatusSlot current = refSessionData(ref)->apiStatusVar.get();
  const std::shared_ptr<ClaimableAction> load =
      startApiStatusLoadUnlessUnderWay(ref, current, ref.globalStuff->workingDirectory);
  awaitStatus(ref, current);
  return current;
}

std::optional<LoadedState> stateSnapshot(const RefType& ref) {
  if (!is_state_readable(ref)) return std::nullopt;
  // The sets are shared, not copied: a later change makes new ones.
  return requireCharacterState(ref).read([](const CharacterState& state) {
    if (!state) throw InternalConsistencyError("the request's state is readable but the session holds no state");
    return state->second;
  });
}

ProcessingRefStuff pageProcessingStuff(const RoadPartsPtr& parts) {
  return ProcessingRefStuff{[parts](const RefType& ref, const Uri& uri, const std::optional<Params>& params) {
                              return processPage(parts, ref, uri, params);
                            },
                            parts->game.rawRetrieve, statusfunc,
                            [parts](const RefType& ref, const Uri& uri, const std::optional<Params>& params) {
                              return processPageAtOnce(parts, ref, uri, params);
                            }};
}

ProcessingRefStuff chatProcessingStuff(const RoadPartsPtr& parts) {
  return ProcessingRefStuff{retrievePageWithoutScripts, parts->game.rawRetrieve, chatStatusfunc};
}

}  // namespace tarnwick
