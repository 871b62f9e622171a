// Script states: a Lua state set up for one script file and request kind
// (the standard libraries, the kind's native functions, the traceback
// handler at stack index 1, and the function the script's main chunk
// returned in the global tarnwick_stored_wrapped_function), and the
// session's cache of such states.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Lua/PageScripts.h"
#include "Records/Records.h"
#include "Scripting/LuaModded.h"

namespace tarnwick {

// One cached script state and the lock that makes its use exclusive. The
// cache and every run that uses the state share it; the state is closed
// when the last of them lets go, so a state dropped from the cache while a
// run holds it is closed after that run.
struct CachedLuaState {
  explicit CachedLuaState(LuaModded::LuaStatePtr state) : state(std::move(state)) {}
  CachedLuaState(const CachedLuaState&) = delete;
  CachedLuaState& operator=(const CachedLuaState&) = delete;

  std::mutex lock;  // held by a run from its preparation until its results are read
  const LuaModded::LuaStatePtr state;
};

inline constexpr const char* kStoredFunctionGlobal = "tarnwick_stored_wrapped_function";

// What a run gives back: one entry per returned value, a string or number
// as its bytes, any other value absent.
using ScriptResults = std::vector<std::optional<std::string>>;

// The script file's path as opened: a relative path below the record's
// working directory, an absolute one as it is.
std::string script_file_path(const RefType& ref, const std::string& scriptPath);

// Sets a state up for the kind and script (timed as "setup lua: " + path):
// reads the file's bytes, opens the libraries, installs the kind's function
// sets and tarnwick_debug_print, the traceback handler, compiles the script
// and runs its main chunk (timed as "do lua loading code: " + path). The
// chunk's last value becomes the stored function; a chunk that returns
// nothing stores a copy of the handler. A compile error or an error in the
// main chunk prints its console lines and gives the failure pair; the state
// is then closed (an error value of any type is shown by errorValueText). A
// missing file is raised, with the state closed.
std::variant<LuaModded::LuaStatePtr, ScriptFailure> setup_lua(ScriptKind kind, const std::string& scriptPath,
                                                              const RefType& ref);

using StateAction = std::function<ScriptResult<ScriptResults>(lua_State*)>;

// Runs the action on a state for (script path, kind). A run is cacheable
// when the record's state is readable or the kind is WHENEVER: it uses the
// session's cached state (setting one up and adding it on first use),
// holding that state's lock for the whole action. Any other run sets up a
// state of its own and closes it afterwards (timed as "close lua"). A set-up
// is timed as "setup lua instance: " + path + "|" + kind; its failure pair
// is the result, and nothing is cached.
ScriptResult<ScriptResults> get_lua_instance(ScriptKind kind, const std::string& scriptPath, const RefType& ref,
                                             const StateAction& action);

}  // namespace tarnwick
