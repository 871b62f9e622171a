/*
 * Wires the production functions into one RoadParts value, which callers can only read once it is
 * returned, because RoadPartsPtr points to const.
 */
#include "proxy/RoadParts.h"

#include "AscensionLog/AscensionLog.h"
#include "Brelm/Http/ApiStatus.h"
#include "Brelm/Http/Login.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "State/StateStore.h"

namespace tarnwick {

RoadPartsPtr realRoadParts() {
  auto parts = std::make_shared<RoadParts>();
  // The initialisers go by position and must follow the field order of ScriptRunners. The first
  // four fields share one type, so swapping two of them would still compile.
  parts->scripts = ScriptRunners{run_process_page_script, run_printer_script,  run_automate_script, run_chat_script,
                                 run_intercept_script,    run_sendchat_script, run_sentchat_script};
  parts->state = StateCalls{[](const RefType& ref) { loadState(ref); }, setStateValue, loadSettingsFromServer,
                            storeSettingsOnServer};
  // The working directory is read from the record at each call, so one RoadParts can serve records
  // with different directories.
  parts->game.rawRetrieve = [](const RefType& ref, const Uri& uri, const std::optional<Params>& params, bool reload) {
    return httpreq(ref, uri, params, reload, ref.globalStuff->workingDirectory);
  };
  parts->game.loadApiStatus = [](const RefType& ref, ApiStatusSlot holder) {
    loadApiStatus(ref, std::move(holder), ref.globalStuff->workingDirectory);
  };
  parts->game.plainLogin = singlereq;
  parts->game.secureLogin = singleSecureReq;
  parts->logs = AscensionLogCalls{customLogsPage, compressOldLogs};
  parts->updateDataFiles = updateDataFilesIfDue;
  parts->fork = fork_logged;
  return parts;
}

}  // namespace tarnwick
