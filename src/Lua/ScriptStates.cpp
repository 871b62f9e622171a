#include "Lua/ScriptStates.h"

#include <utility>

#include "Logging/TextLogWriters.h"
#include "Lua/FunctionSets.h"
#include "Lua/ScriptCall.h"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

Console& consoleOf(const RefType& ref) { return ref.globalStuff->services.console; }

// tarnwick_debug_print(text): one "lua-log.txt" line through the bound
// record's log queue; no error wrapper, so a wrong argument is the binding's
// argument error.
void installDebugPrint(const BoundRecordPtr& bound, lua_State* L) {
  LM::registernativefunction(L, "tarnwick_debug_print", [bound](std::string text) {
    log_lua_timing(bound->get(), "tarnwick_debug_print: " + text, [] {});
  });
}

struct Compiled {
  LM::LuaStatePtr state;
  int status = 0;
};

// Reading, a new state, the sets, the handler and compiling.
Compiled compileScript(ScriptKind kind, const std::string& scriptPath, const RefType& ref) {
  const std::string source = read_script_file(script_file_path(ref, scriptPath));
  Compiled compiled{LM::newOwnedState(), 0};
  lua_State* L = compiled.state.get();
  const auto bound = std::make_shared<const BoundRecord>(ref);
  install_function_sets(bound, L, kind);
  installDebugPrint(bound, L);
  install_traceback_handler(L);
  compiled.status = load_script(L, source);
  return compiled;
}

}  // namespace

std::string script_file_path(const RefType& ref, const std::string& scriptPath) {
  if (!scriptPath.empty() && scriptPath.front() == '/') return scriptPath;
  return ref.globalStuff->workingDirectory + scriptPath;
}

std::variant<LM::LuaStatePtr, ScriptFailure> setup_lua(ScriptKind kind, const std::string& scriptPath,
                                                      const RefType& ref) {
  Console& console = consoleOf(ref);
  Compiled compiled =
      log_timed_action(ref, "setup lua: " + scriptPath, [&] { return compileScript(kind, scriptPath, ref); });
  lua_State* L = compiled.state.get();
  if (compiled.status != 0) {
    const std::string message = print_script_error(console, L, "luaload");
    return ScriptFailure{
        "error " + std::to_string(compiled.status) + " loading code (" + scriptPath + "):\n" + message, ""};
  }
  const int status = log_timed_action(ref, "do lua loading code: " + scriptPath,
                                      [L] { return call_with_traceback(L, 0, LM::multret); });
  if (status != 0) {
    const std::string message = print_script_error(console, L, "lualoadcall");
    const std::string traceback = stored_traceback(L);
    console.printLine("traceback: " + traceback);
    return ScriptFailure{"error running loading code (" + scriptPath + "):\n" + message, traceback};
  }
  // The chunk's last value is the script function. A chunk that returned
  // nothing leaves only the handler: store a copy, so the handler stays.
  if (LM::gettop(L) == 1) lua_pushvalue(L, 1);
  LM::setglobal(L, kStoredFunctionGlobal);
  return std::move(compiled.state);
}

namespace {

std::string instanceLabel(ScriptKind kind, const std::string& scriptPath) {
  return "setup lua instance: " + scriptPath + "|" + scriptKindName(kind);
}

std::variant<LM::LuaStatePtr, ScriptFailure> setUp(ScriptKind kind, const std::string& scriptPath,
                                                  const RefType& ref) {
  return log_timed_action(ref, instanceLabel(kind, scriptPath), [&] { return setup_lua(kind, scriptPath, ref); });
}

std::shared_ptr<CachedLuaState> lookUp(SessionDataType& session, const LuaInstanceKey& key) {
  return session.luaInstanceCache.read([&](const LuaInstanceMap& map) -> std::shared_ptr<CachedLuaState> {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
  });
}

ScriptResult<ScriptResults> runCached(ScriptKind kind, const std::string& scriptPath, const RefType& ref,
                                      const StateAction& action) {
  const std::shared_ptr<SessionDataType>& session = refSessionData(ref);
  if (!session) throw InternalError("a cached script run needs a game-server session");
  const LuaInstanceKey key{scriptPath, kind};
  std::shared_ptr<CachedLuaState> entry = lookUp(*session, key);
  if (!entry) {
    auto setup = setUp(kind, scriptPath, ref);
    if (auto* failure = std::get_if<ScriptFailure>(&setup)) return *failure;
    entry = std::make_shared<CachedLuaState>(std::move(std::get<LM::LuaStatePtr>(setup)));
    // A later addition for the same key replaces this one; an emptying
    // meanwhile stays in effect for everything added before it.
    session->luaInstanceCache.update([&](LuaInstanceMap map) {
      map.insert_or_assign(key, entry);
      return map;
    });
    // A session that ended meanwhile keeps no script state: the state's
    // functions hold records of the session, which would never be freed.
    if (session->ended.load()) clear_lua_instance_cache(*session);
  }
  std::lock_guard lock(entry->lock);
  return action(entry->state.get());
}

}  // namespace

ScriptResult<ScriptResults> get_lua_instance(ScriptKind kind, const std::string& scriptPath, const RefType& ref,
                                             const StateAction& action) {
  if (is_state_readable(ref) || kind == ScriptKind::WHENEVER) return runCached(kind, scriptPath, ref, action);
  auto setup = setUp(kind, scriptPath, ref);
  if (auto* failure = std::get_if<ScriptFailure>(&setup)) return *failure;
  LM::LuaStatePtr state = std::move(std::get<LM::LuaStatePtr>(setup));
  ScriptResult<ScriptResults> result = action(state.get());
  log_timed_action(ref, "close lua", [&state] { state.reset(); });
  return result;
}

}  // namespace tarnwick
