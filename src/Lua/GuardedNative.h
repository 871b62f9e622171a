// The error wrapper of the script API's native functions, and the
// registration of a page-script state's wrapped functions with their timing
// line.
//
// A raw routine reads its arguments from the Lua stack itself, pushes its
// results and returns their count. The wrapper turns every failure of the
// routine into a Lua error whose value is a text naming the function, and
// prints one console line, so that a failing function never ends the script
// host and a script can catch the failure with its own pcall.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Records/Records.h"
#include "Scripting/LuaModded.h"

namespace tarnwick {

// Pushes (stores nowhere) a native function that runs the routine:
//  - a failure to read a text from the stack (LuaModded::LuaUserError with
//    message d) prints "ERROR: Lua IOerror in <name>: d" and raises
//    "Native exception in <name> (d)";
//  - any other failure of display text t prints
//    "ERROR: Lua error in <name>: t" and raises
//    "Native exception in <name>: t".
// The console line goes straight to the console, never to a log queue. The
// console must outlive the state.
void push_guarded_native(lua_State* L, Console& console, LuaModded::RawRoutine routine, const std::string& name);

// The request record a page-script state was set up with, held by every
// native function of that state for the state's whole life. The record is
// shared; its link to the game-server session is weak, because the
// session's cache owns the state whose functions hold the record: a strong
// link would keep a dropped session and its states alive for ever.
class BoundRecord {
 public:
  explicit BoundRecord(const RefType& ref);
  // The record as it was given. Fails with InternalError when the session
  // it belonged to has ended.
  RefType get() const;
  const GlobalRefStuff& global() const { return *record_.globalStuff; }

 private:
  RefType record_;  // its sessionData is null
  std::weak_ptr<SessionDataType> session_;
  bool hadSession_;
};

using BoundRecordPtr = std::shared_ptr<const BoundRecord>;

// A routine of a function set: gets the bound record and the state of the
// call, returns its result count.
using WrappedRoutine = std::function<int(const RefType&, lua_State*)>;

// Installs the routine as the global `name`, wrapped by push_guarded_native.
// Each call that returns normally writes one "lua-log.txt" line
// "[%8.1fms] <name>" through the bound record's log queue; a failing call
// writes none.
void register_wrapped_function(const BoundRecordPtr& bound, lua_State* L, const std::string& name,
                               WrappedRoutine routine);

}  // namespace tarnwick
