/*
 * Compiles Lua source and runs it so that an error leaves both its value and a traceback. The
 * steps depend on a fixed stack layout: the handler goes in first and sits at index 1, the chunk
 * comes above it, and the protected call names index 1 as its handler. The traceback travels
 * through a global, not the stack, so it is fetched separately after a failure.
 */
#include "Lua/ScriptCall.h"

#include "Lua/GuardedNative.h"
#include "Util/Files.h"

namespace tarnwick {

namespace LM = LuaModded;

std::string read_script_file(const std::string& path) { return readFileBytes(path); }

void install_traceback_handler(lua_State* L) {
  if (LM::loadstring(L, kTracebackHandlerChunk) == 0) {
    // Running the chunk captures debug.traceback in a local, so a script that later replaces
    // debug.traceback does not affect the handler.
    LM::pcall(L, 0, 1, 0);
  }
}

int load_script(lua_State* L, std::string_view scriptBytes) {
  // luaL_loadstring names a chunk after its text; the name is a C string,
  // so it ends at the first NUL byte, while the chunk keeps every byte.
  const std::string chunkName(scriptBytes.substr(0, scriptBytes.find('\0')));
  return LM::loadbuffer(L, scriptBytes, chunkName);
}

int call_with_traceback(lua_State* L, int nargs, int nresults) {
  LM::pushnil(L);
  LM::setglobal(L, kTracebackGlobal);
  return LM::pcall(L, nargs, nresults, 1);
}

std::string stored_traceback(lua_State* L) {
  LM::getglobal(L, kTracebackGlobal);
  if (LM::isnil(L, -1)) {
    LM::pop(L, 1);
    return "";
  }
  std::string text;
  try {
    text = LM::tobytestring(L, -1);
  } catch (...) {
    // The value pushed above is removed on this path too, so a failed conversion leaves the stack
    // height unchanged.
    LM::pop(L, 1);
    throw;
  }
  LM::pop(L, 1);
  return text;
}

std::string value_text(lua_State* L, int index) { return LM::tobytestring(L, index); }

std::string print_script_error(Console& console, lua_State* L, const std::string& what) {
  console.printLine(what + " error!");
  console.printLine(what + " error, top = " + std::to_string(LM::gettop(L)));
  const std::string message = LM::errorValueText(L, -1);
  console.printLine(what + " error: " + message);
  return message;
}

OneOffRun run_script_once(Console& console, std::string_view scriptBytes, const std::vector<GuardedFunction>& functions,
                          const ResultReader& readResults) {
  const LM::LuaStatePtr state = LM::newOwnedState();  // closed on every path out
  lua_State* L = state.get();
  for (const GuardedFunction& function : functions) {
    push_guarded_native(L, console, function.routine, function.name);
    LM::setglobal(L, function.name);
  }
  install_traceback_handler(L);
  OneOffRun run;
  run.loadStatus = load_script(L, scriptBytes);
  run.loadTop = LM::gettop(L);
  if (run.loadStatus != 0) run.loadMessage = value_text(L, -1);
  run.callStatus = call_with_traceback(L, 0, LM::multret);
  run.callTop = LM::gettop(L);
  if (run.callStatus == 0) {
    // The call consumed the chunk at index 2, so results start there: three results give callTop 4
    // and the range 2..4, none gives callTop 1 and the empty range 2..1.
    readResults(L, 2, run.callTop);
  } else {
    run.errorText = value_text(L, -1);
    run.traceback = stored_traceback(L);
  }
  return run;
}

}  // namespace tarnwick
