// The full per-request record made from the connection handler's base
// record: the page functions in place, and the character's status and
// state loaded when they can be.
#pragma once

#include "Records/Records.h"
#include "proxy/RoadParts.h"

namespace tarnwick {

// A copy of the base record with the page functions of pageProcessingStuff
// and stateValid telling whether the status and state could be loaded:
// loads the session's API status when no load of the session has finished
// yet (lastApiResult absent), waits for the status current now, then loads
// the character state. Any failure of these steps prints "loadstate
// exception: " + its text and gives stateValid false; makeRefWith itself
// never fails for them. The base record's browser (none included)
// becomes the session's pageBrowser, first of all.
RefType makeRefWith(const RoadPartsPtr& parts, const RefType& base);

}  // namespace tarnwick
