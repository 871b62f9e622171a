// Stand-in until the data-file update is built: there is never an update.
#include "HardcodedGameStuff/DataFiles.h"

namespace tarnwick {

void updateDataFilesIfDue(const GlobalRefStuff&) {}

}  // namespace tarnwick
