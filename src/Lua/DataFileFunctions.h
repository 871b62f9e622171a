// The data-file functions of the common set: get_recipes (the digested
// recipes file unchanged), get_fallback_choicespoilers and
// get_pulverize_groups (printed-notation files as nested tables), each
// reading its file below <working directory>cache/data/ at every call;
// nothing is cached. Wrapped routines (FunctionSets.h): a failure reaches
// the script as a Lua error.
#pragma once

#include "Records/Records.h"
#include "Scripting/LuaModded.h"

namespace tarnwick {

// The whole text of cache/data/recipes as one string. A missing or
// unreadable file fails with the platform's error.
int get_recipes(const RefType& ref, lua_State* L);

// cache/data/choice-spoilers holds a printed list of entries, each a list of
// (key, value) text pairs. Gives one table: key = the entry's
// "choice number" (its value text read as one decimal integer, e.g. "0012"
// is 12), value = the list of texts that the value of "spoilers" reads as.
// Only the first pair of each of the two keys counts; other keys are
// ignored; a later entry with the same number replaces an earlier one. An
// entry lacking either key, or whose values do not read, fails the whole
// call with InternalError "Invalid choice spoiler, id: " + the printed
// entry.
int get_fallback_choicespoilers(const RefType& ref, lua_State* L);

// cache/data/pulverize-groups holds a printed list of (label text, list of
// integers) pairs. Gives the list of {label = text, items = {[n] = true}}
// tables in file order.
int get_pulverize_groups(const RefType& ref, lua_State* L);

// Both structured files: a text that does not read in the file's shape
// prints "=== ERROR ===", "Error reading data file: " + the path, the whole
// text and "=== ERROR ===" on the console and fails with InternalError
// "Failed to read data file: " + the path (cache/data/<name>). A missing or
// unreadable file fails with the platform's error and prints nothing.

}  // namespace tarnwick
