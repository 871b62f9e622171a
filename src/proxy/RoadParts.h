// What the page road calls outside the proxy module: the page scripts, the
// character state store, the ascension-log tools, the data-file update, the
// game client's status load and login requests, and the runner of
// background actions. Every stage of the road takes them from one RoadParts
// value, so production wires the real ones (realRoadParts) and a test puts
// stand-ins into the slots its stage uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Brelm/Http/GameRequests.h"
#include "Lua/PageScripts.h"
#include "Records/Records.h"

namespace tarnwick {

// The page-script runners, with the signatures of Lua/PageScripts.h.
struct ScriptRunners {
  using PageRunner = std::function<ScriptResult<std::string>(const RefType&, const Uri& requestUri, const Uri& finalUri,
                                                             const std::string& page, const Params& params)>;
  PageRunner process;
  PageRunner printer;
  PageRunner automate;
  PageRunner chat;
  std::function<ScriptResult<InterceptResult>(const RefType&, const Uri& requestUri, const Params& params,
                                              const std::string& requestType)>
      intercept;
  std::function<ScriptResult<std::string>(const RefType&, const Uri& requestUri, const Params& params)> sendchat;
  std::function<void(const RefType&, const std::string& reply)> sentchat;
};

// The state store calls of State/StateStore.h that the road makes.
struct StateCalls {
  std::function<void(const RefType&)> loadState;
  std::function<void(const RefType&, const std::string& set, const std::string& name, const std::string& value)>
      setStateValue;
  std::function<std::optional<std::string>(const RefType&)> loadSettingsFromServer;
  std::function<void(const RefType&, const std::string& reason)> storeSettingsOnServer;
};

// The game-server client as the road uses it.
struct GameClientCalls {
  // The request without scripts (httpreq): a record's rawRetrieveFunction.
  RawRetrieveFunction rawRetrieve;
  // Loads the character's status into the holder (loadApiStatus).
  std::function<void(const RefType&, ApiStatusSlot holder)> loadApiStatus;
  // One direct request with singlereq's arguments: singlereq itself, and
  // singleSecureReq (always over TLS).
  using LoginRequest = std::function<PageResult(const Uri&, const std::optional<Params>&, const RequestContext&,
                                                bool single, const Services&)>;
  LoginRequest plainLogin;
  LoginRequest secureLogin;
};

// The ascension-log tools of AscensionLog/AscensionLog.h.
struct AscensionLogCalls {
  std::function<std::string(const RefType&, const std::optional<std::string>& which, const std::string& pwd)>
      customLogsPage;
  std::function<void(const RefType&, const std::string& characterName, int64_t ascensionNumber)> compressOldLogs;
};

// Starts a labelled background action and returns at once; a failure of
// the action is printed as fork_logged prints it.
using Forker = std::function<void(Console& console, std::string label, std::function<void()> action)>;

struct RoadParts {
  ScriptRunners scripts;
  StateCalls state;
  GameClientCalls game;
  AscensionLogCalls logs;
  std::function<void(const GlobalRefStuff&)> updateDataFiles;
  Forker fork;
};

using RoadPartsPtr = std::shared_ptr<const RoadParts>;

// The real parts: the script host, the state store, the game-server client
// (rooted at each record's working directory), the ascension-log tools, the
// data-file update and fork_logged.
RoadPartsPtr realRoadParts();

}  // namespace tarnwick
