// The page functions of a request record: processPage (fetch a game page,
// run process-page.lua on it and log the page load), the chat variant
// retrievePageWithoutScripts (the fetch alone), and statusfunc (the
// session's API status).
//
// Every wait of these functions on the game-server client is bounded by the
// network time limit (TARNWICK_NETWORK_TIMEOUT), so no thread of the page
// road waits for ever on an answer that does not come.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Brelm/HttpLowlevel/Connection.h"
#include "Records/Records.h"
#include "Records/StateTypes.h"
#include "Util/UtilTypes.h"
#include "proxy/RoadParts.h"

namespace tarnwick {

// Queues the fetch of the page (a POST of the body parameters when given,
// else a GET) with a status reload, and returns at once the slot of its
// outcome. On the background action "proxy:process" it waits for the page
// ("fetchpage: ") and runs process-page.lua on it ("processing: "); the
// page load is logged ("proxy:logresult") as soon as the status reloaded
// after the page is there too (it waits for the status before the page):
// on the thread of the status reload, or at once when that came first,
// whether or not the browser's reply has been written. The row is queued
// to its writer in the order in which the session's pages were asked for,
// and counts among the rows an orderly stop waits for from the call on.
// The outcome is a success carrying the processed
// page, or a failure carrying a complete error page: the raw page with a red
// box for a script failure, "{ Tarnwick page processing. }" at "/error" for
// any other failure (which the caller never sees otherwise). The slot is
// filled in every case and may be read any number of times. A reader of the
// slot that comes before the action has started runs "proxy:process" on its
// own thread instead (Slot::producedBy), so a page waits for no thread to
// be scheduled.
Slot<PageOutcome> processPage(const RoadPartsPtr& parts, const RefType& ref, const Uri& requestUri,
                              const std::optional<Params>& bodyParams);

// processPage for a caller that reads the outcome at once (the
// dispatcher's page fetch, a script's submit_page): the processing runs on
// the caller's thread before the call returns, so no thread is started
// for it, and the slot comes back filled.
Slot<PageOutcome> processPageAtOnce(const RoadPartsPtr& parts, const RefType& ref, const Uri& requestUri,
                                    const std::optional<Params>& bodyParams);

// Fetches the page without scripts, logging or status reload, waits for it
// and returns the filled slot: a success carrying the raw page, or the
// request's failure.
Slot<PageOutcome> retrievePageWithoutScripts(const RefType& ref, const Uri& requestUri,
                                             const std::optional<Params>& bodyParams);

// Waits for the session's current API-status holder (the one in place at
// the call) and returns it filled. A failure, the stored one included,
// prints "statusfunc exception: " + its text and is raised.
ApiStatusSlot statusfunc(const RefType& ref);

// statusfunc of the chat road: a chat request that reads the status while
// nothing loads it (before any page, right after a restart) loads it
// itself (startApiStatusLoadUnlessUnderWay), instead of waiting the network
// time limit for a load that nobody makes.
ApiStatusSlot chatStatusfunc(const RefType& ref);

// The character state sets of the session when the record's state is
// readable, else absent. A readable record whose session holds no state is
// an InternalConsistencyError.
std::optional<LoadedState> stateSnapshot(const RefType& ref);

// The page functions of a full request record (processPage, the game
// client's request, statusfunc, processPageAtOnce) and of a chat record
// (retrievePageWithoutScripts in place of processPage, which serves
// callers that read at once too, and chatStatusfunc).
ProcessingRefStuff pageProcessingStuff(const RoadPartsPtr& parts);
ProcessingRefStuff chatProcessingStuff(const RoadPartsPtr& parts);

}  // namespace tarnwick
