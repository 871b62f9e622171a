/*
 * Builds a request's own record from a copy of the base, filling in session data step by step so
 * that a failure still leaves a record to return.
 */
#include "proxy/RequestRecord.h"

#include "Brelm/Api.h"
#include "proxy/PageProcessing.h"

namespace tarnwick {

RefType makeRefWith(const RoadPartsPtr& parts, const RefType& base) {
  RefType ref = base;
  ref.processingStuff = pageProcessingStuff(parts);
  // Turns true only after the last loading step has returned.
  ref.stateValid = false;
  try {
    const std::shared_ptr<SessionDataType>& session = refSessionData(ref);
    session->pageBrowser.set(base.otherStuff.browser);
    if (!session->lastApiResult.get()) parts->game.loadApiStatus(ref, session->apiStatusVar.get());
    getApiJson(ref);
    parts->state.loadState(ref);
    ref.stateValid = true;
  } catch (...) {
    ref.globalStuff->services.console.printLine("loadstate exception: " + failureText(std::current_exception()));
  }
  return ref;
}

}  // namespace tarnwick
