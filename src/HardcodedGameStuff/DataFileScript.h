// The host of scripts/update-datafiles.lua, which digests the downloaded
// data files (cache/files/) into the files the scripts' data-file functions
// read (cache/data/). Each run gets a fresh Lua state with the standard
// libraries and three functions, json_to_table, table_to_json and
// simplexmldata_to_table (wrapped, not timed); the script gets no input and
// its results are ignored. The script's own file paths are relative to the
// process's working directory, which is the program's working directory.
#pragma once

#include <string>
#include <string_view>

#include "Util/Console.h"

namespace tarnwick {

// The whole of workingDirectory + "scripts/update-datafiles.lua", read anew
// at each call. A missing or unreadable file fails with the platform's
// error (std::system_error).
std::string read_update_datafiles_script(const std::string& workingDirectory);

// Runs the script's bytes once, on the calling thread; the state is closed
// on every path out. Console lines:
//  - a script that does not compile: "luadatafileload error!",
//    "luadatafileload error, top = 2", "luadatafileload error: " + the
//    compiler's message; then InternalError(the compiler's message);
//  - a script that raises an error: "luadatafile error!",
//    "luadatafile error, top = 2", "luadatafile error: " + the error text,
//    "traceback: " + the traceback; then InternalError(the error text).
// An error value that is neither a string nor a number fails with
// LuaModded::LuaUserError. Nothing the script wrote is undone.
void run_update_datafiles_code(Console& console, std::string_view scriptBytes);

// read_update_datafiles_script, then run_update_datafiles_code; a missing
// script fails before any Lua state exists.
void run_update_datafiles_script(Console& console, const std::string& workingDirectory);

}  // namespace tarnwick
