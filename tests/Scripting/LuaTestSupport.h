// A fresh Lua state with the standard libraries for each test, and a way to
// run a chunk and see how it ended.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Scripting/LuaModded.h"

namespace tarnwick::testing {

struct ChunkResult {
  int status = 0;     // 0, or the failed load/call's status
  std::string error;  // the error value's text when status != 0
};

class LuaStateTest : public ::testing::Test {
 protected:
  LuaModded::LuaStatePtr state = LuaModded::newOwnedState();
  lua_State* L = state.get();

  // Loads and runs source with nresults results left on the stack.
  ChunkResult run(const std::string& source, int nresults = 0) {
    ChunkResult result;
    result.status = LuaModded::loadbuffer(L, source, "=test");
    if (result.status == 0) result.status = LuaModded::pcall(L, 0, nresults, 0);
    if (result.status != 0) result.error = LuaModded::popErrorText(L);
    return result;
  }

  // Runs source, which must succeed, and gives its one result as bytes.
  std::string eval(const std::string& source) {
    const ChunkResult r = run(source, 1);
    EXPECT_EQ(r.status, 0) << r.error;
    if (r.status != 0) return "<failed: " + r.error + ">";
    std::string text = lua_isstring(L, -1) ? LuaModded::tobytestring(L, -1) : luaL_typename(L, -1);
    LuaModded::pop(L, 1);
    return text;
  }
};

}  // namespace tarnwick::testing
