/*
 * Builds the closures through which Lua reaches native routines. The error guard is the outer
 * layer; registered functions add an inner one that recovers the bound record and times the
 * routine. Because recovery happens inside the guard, an ended session reaches the script as an
 * error naming the function.
 */
#include "Lua/GuardedNative.h"

#include <exception>
#include <utility>

#include "Logging/TextLogWriters.h"
#include "Util/FailureText.h"

namespace tarnwick {

void push_guarded_native(lua_State* L, Console& console, LuaModded::RawRoutine routine, const std::string& name) {
  auto guarded = [routine = std::move(routine), name, &console](lua_State* state) -> int {
    std::string line;
    std::string errorValue;
    try {
      return routine(state);
    } catch (const LuaModded::LuaUserError& e) {
      line = "ERROR: Lua IOerror in " + name + ": " + e.message();
      errorValue = "Native exception in " + name + " (" + e.message() + ")";
    } catch (...) {
      const std::string text = failureText(std::current_exception());
      line = "ERROR: Lua error in " + name + ": " + text;
      errorValue = "Native exception in " + name + ": " + text;
    }
    try {
      console.printLine(line);
    } catch (...) {
      // The error value below still tells the script what went wrong.
    }
    return LuaModded::pushFailureText(state, errorValue);
  };
  LuaModded::pushnativefunction(L, std::move(guarded));
}

BoundRecord::BoundRecord(const RefType& ref)
    : record_(ref), session_(ref.otherStuff.sessionData), hadSession_(ref.otherStuff.sessionData != nullptr) {
  // The copied record still holds a strong session link; clearing it leaves only the weak one.
  record_.otherStuff.sessionData.reset();
}

RefType BoundRecord::get() const {
  RefType ref = record_;
  // A null lock alone cannot tell an ended session from a record that never had one, which is
  // valid and keeps its null link.
  if (hadSession_) {
    ref.otherStuff.sessionData = session_.lock();
    if (!ref.otherStuff.sessionData) throw InternalError("the game-server session of this script state has ended");
  }
  return ref;
}

void register_wrapped_function(const BoundRecordPtr& bound, lua_State* L, const std::string& name,
                               WrappedRoutine routine) {
  auto timed = [bound, name, routine = std::move(routine)](lua_State* state) -> int {
    // This copy holds the session strongly, so it cannot be destroyed while the routine runs.
    const RefType ref = bound->get();
    return log_lua_timing(ref, name, [&] { return routine(ref, state); });
  };
  push_guarded_native(L, bound->global().services.console, std::move(timed), name);
  LuaModded::setglobal(L, name);
}

}  // namespace tarnwick
