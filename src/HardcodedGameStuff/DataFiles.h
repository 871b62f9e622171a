// Keeping the game's data files fresh: downloads them when an update is due
// and hands them to scripts/update-datafiles.lua.
#pragma once

#include "Brelm/Records.h"

namespace tarnwick {

// Runs an update when one is due and allowed by the stamps in cache/data/.
// Callers start it on a thread of their own and never wait for it. Only a
// failure to read or write a stamp file reaches the caller.
void updateDataFilesIfDue(const GlobalRefStuff& global);

}  // namespace tarnwick
