// The steps that every script host shares: reading a script file, the
// traceback handler, compiling a script and calling it under the handler,
// and a one-off run of a script in a fresh Lua state (the page scripts use
// the steps, the batch scripts the one-off run).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Scripting/LuaModded.h"
#include "Util/Console.h"

namespace tarnwick {

// The handler chunk. Its function stores debug.traceback("", 2) in the
// global tarnwick_debug_traceback and returns the error value unchanged.
inline constexpr std::string_view kTracebackHandlerChunk =
    "local dtb = debug.traceback; return function(e) tarnwick_debug_traceback = dtb(\"\", 2) return e end";
inline constexpr const char* kTracebackGlobal = "tarnwick_debug_traceback";

// The script file's exact bytes; the path is taken as it is. A missing or
// unreadable file fails with the platform's error.
std::string read_script_file(const std::string& path);

// Compiles the handler chunk and calls it (statuses not looked at), so that
// the handler stands on top of the stack; on an empty stack at index 1.
void install_traceback_handler(lua_State* L);

// Compiles the script's bytes as one chunk. The chunk is named after its own
// text, as a script loaded from a string is (Lua shows the first line in
// brackets). Returns Lua's status (3 for a syntax error); on failure the
// compiler's message is on top, else the chunk.
int load_script(lua_State* L, std::string_view scriptBytes);

// Calls the function below the nargs arguments on top with the handler at
// index 1, first setting tarnwick_debug_traceback to nil, so that an error
// that never reaches the handler cannot show an earlier call's traceback.
// Returns Lua's status; on failure the error value is on top.
int call_with_traceback(lua_State* L, int nargs, int nresults);

// Pushes nothing; the traceback the handler stored for the last failed call,
// "" when it stored none. A value other than a text or nil fails as
// LuaModded::tostring does.
std::string stored_traceback(lua_State* L);

// The text of the value at the index, its bytes; fails as
// LuaModded::tobytestring does for a value that is neither a string nor a
// number.
std::string value_text(lua_State* L, int index);

// Prints the console lines of a failed compile or call, "<what> error!",
// "<what> error, top = <stack height>" and "<what> error: <message>", and
// returns the message: the text of the error value on top, whatever its
// type (LuaModded::errorValueText, read after the first two lines).
std::string print_script_error(Console& console, lua_State* L, const std::string& what);

// ---- one-off runs ----

// A function offered to a one-off run: installed as the global `name`,
// wrapped by push_guarded_native under that name (no timing line).
struct GuardedFunction {
  std::string name;
  LuaModded::RawRoutine routine;
};

// How a one-off run went.
struct OneOffRun {
  int loadStatus = 0;        // compile status (0, or 3 for a syntax error)
  std::string loadMessage;   // the compiler's message when loadStatus != 0
  int loadTop = 0;           // the stack height right after compiling
  int callStatus = 0;        // status of the protected call
  int callTop = 0;           // the stack height right after the call
  std::string errorText;     // callStatus != 0: the error value's bytes
  std::string traceback;     // callStatus != 0: the handler's traceback, or ""
};

// Reads the results of a successful call: they stand at the stack indices
// firstResult..lastResult (none when lastResult < firstResult).
using ResultReader = std::function<void(lua_State* L, int firstResult, int lastResult)>;

// Runs the script once in a new Lua state, all on the calling thread:
//  1. a new state with the standard libraries;
//  2. the functions installed in order, each wrapped (console lines of the
//     wrapper go to `console`);
//  3. the traceback handler at index 1;
//  4. the script's bytes compiled (load_script). A compile failure is
//     recorded and the run goes on: what stands on top, the compiler's
//     message, is called next, so the call fails with Lua's own message
//     for calling a string value;
//  5. the chunk called with no arguments, all results kept, under the
//     handler (call_with_traceback);
//  6. on success readResults with the results; on failure the error text
//     and the traceback are recorded.
// The state is closed on every path out, also when readResults or reading
// the error value fails (an error value that is no text); such failures
// pass to the caller.
OneOffRun run_script_once(Console& console, std::string_view scriptBytes, const std::vector<GuardedFunction>& functions,
                          const ResultReader& readResults);

}  // namespace tarnwick
