// Lua scripts that fail in every way a script can, for the fault tests.
#pragma once

#include <array>

namespace tarnwick::testing {

// process-page.lua that fails as the request query's "kind=" names, and
// passes every other page through.
inline constexpr const char* kFaultyProcessPage = R"LUA(
local faults = {
  string = function() error("a string error") end,
  table = function() error({ code = 7 }) end,
  ["nil"] = function() error(nil) end,
  native = function() return json_to_table("{ not json") end,
  nativeargs = function() return get_state({}, nil) end,
  coroutine = function() return coroutine.wrap(function() error("inside a coroutine") end)() end,
  gc = function()
    local u = newproxy(true)
    getmetatable(u).__gc = function() error("inside __gc") end
    u = nil
    collectgarbage()
    return "collected"
  end,
  nothing = function() return end,
  two = function(request) return request.text, "and more" end,
  atable = function() return {} end,
  aboolean = function() return true end,
  afunction = function() return print end,
}
return function(request)
  local kind = string.match(request.requestquery or "", "kind=(%w+)")
  local fault = kind and faults[kind]
  if fault then return fault(request) end
  return request.text
end
)LUA";

// Each kind above with a text its error page shows.
struct ScriptFault {
  const char* kind;
  const char* shown;
};
inline constexpr std::array<ScriptFault, 12> kScriptFaults = {{
    {"string", "process-page.lua error: error running code (scripts/process-page.lua):\n[string \"...\"]:3: a string error"},
    // An error value that is no text is shown by its type.
    {"table",
     "process-page.lua error: error running code (scripts/process-page.lua):\n(error object is a table value)"},
    {"nil", "process-page.lua error: error running code (scripts/process-page.lua):\n(error object is a nil value)"},
    {"native", "Native exception in json_to_table: json_to_table: JSON parse error"},
    {"nativeargs", "bad argument #1 to '?' (string expected, got table)"},
    {"coroutine", "inside a coroutine"},
    {"gc", "inside __gc"},
    {"nothing", "process-page.lua error: Lua process call error, return values = []"},
    {"two", "return values = [Just \"main page\",Just \"and more\"]"},
    {"atable", "return values = [Nothing]"},
    {"aboolean", "return values = [Nothing]"},
    {"afunction", "return values = [Nothing]"},
}};

}  // namespace tarnwick::testing
