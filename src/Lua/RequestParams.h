// Request parameters across the script interface: the printed list in the
// input table's "raw_input_params", read back by parse_request_param_string,
// and the Lua list of {key = ..., value = ...} tables that the page-request
// and link functions take (read_param_table). Both use the same Lua shape.
#pragma once

#include <optional>

#include "Records/Records.h"
#include "Scripting/LuaModded.h"

namespace tarnwick {

// Script function: argument 1 (a string or number) read as a printed
// parameter list; pushes the Lua list and returns 1, or returns 0 (no value)
// when the text is no such list.
int parse_request_param_string(const RefType& ref, lua_State* L);

// Argument k as a parameter list: nothing when it is missing or nil; the
// pairs of t[1], t[2], ... up to the first nil otherwise (t's "__index" is
// honoured). Fails (LuaError) for a k that is no table ("ERROR: param <k>
// not a table parameter (<tag>)"), an element that is neither a table nor
// nil ("Wrong types for params table"), an element without "key" or
// "value" ("key or value missing from param table"), and an element with a
// key or value that is not a string ("Table keys/values are not strings:
// (<tag>,<tag>)"). Names and values are the strings' bytes.
std::optional<Params> read_param_table(lua_State* L, int k);

}  // namespace tarnwick
