// The data-file functions through real Lua: each file's text and the value
// (or the failure) a script gets for it.
#include "Lua/DataFileFunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Lua/GuardedNative.h"
#include "Scripting/LuaTestSupport.h"
#include "Util/Clock.h"
#include "Util/Settings.h"
#include "Util/TempDir.h"

namespace tarnwick {
namespace {

// A script's view of a value: tables with their keys sorted, strings quoted,
// so that a number key shows as [12] and a text key as ["12"].
constexpr const char* kShow = R"(
local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) < type(b)
  end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = "[" .. show(k) .. "]=" .. show(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end
)";

class DataFileFunctionsTest : public testing::LuaStateTest {
 protected:
  DataFileFunctionsTest() {
    std::filesystem::create_directories(workDir + "cache/data");
    install("get_recipes", get_recipes);
    install("get_fallback_choicespoilers", get_fallback_choicespoilers);
    install("get_pulverize_groups", get_pulverize_groups);
  }

  void install(const std::string& name, int (*routine)(const RefType&, lua_State*)) {
    push_guarded_native(L, console, [this, routine](lua_State* state) { return routine(ref, state); }, name);
    LuaModded::setglobal(L, name);
  }

  void put(const std::string& name, std::string_view bytes) {
    std::ofstream(workDir + "cache/data/" + name, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // The function's value as shown, or "error: " + the error text.
  std::string call(const std::string& function) {
    return eval(std::string(kShow) + "local ok, v = pcall(" + function + ") " +
                "if ok then return show(v) end return 'error: ' .. v");
  }

  testing::TempDir tmp;
  std::string workDir = tmp.path();
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 3, 4, 5, 6, 7, 0)};
  MapSettings settings{{}};
  std::shared_ptr<GlobalRefStuff> global = std::make_shared<GlobalRefStuff>(
      nullptr, nullptr, nullptr, nullptr, "key", nullptr, Services{console, clock, settings}, workDir);
  RefType ref{LogRefStuff{}, ProcessingRefStuff{}, OtherRefStuff{}, false, global};
};

const std::string kSpoilersFailure =
    "error: Native exception in get_fallback_choicespoilers: Internal error: Failed to read data file: "
    "cache/data/choice-spoilers";

TEST_F(DataFileFunctionsTest, ChoiceSpoilersReadAsTablesByChoiceNumber) {
  struct Case {
    const char* what;
    std::string file;
    std::string shown;
  };
  const std::string ab = R"("spoilers","[\"A\",\"B\"]")";
  const Case cases[] = {
      {"empty list", "[]", "{}"},
      {"white space before, one line feed after", " \t\n[]\n", "{}"},
      {"two line feeds after", "[]\n\n", kSpoilersFailure},
      {"a blank after", "[] ", kSpoilersFailure},
      {"not a list of entries", R"([("choice number","1")])", kSpoilersFailure},
      {"one entry", R"([[("choice number","512"),()" + ab + ")]]", R"({[512]={[1]="A",[2]="B"}})"},
      {"leading zeros", R"([[("choice number","0012"),()" + ab + ")]]", R"({[12]={[1]="A",[2]="B"}})"},
      {"hexadecimal, octal, negative",
       R"([[("choice number","0x10"),()" + ab + R"()],[("choice number"," -0o17
"),("spoilers","[]")]])",
       R"({[-15]={},[16]={[1]="A",[2]="B"}})"},
      {"other keys ignored, first pair counts",
       R"([[("x","y"),("spoilers","[]"),("choice number","7"),("choice number","8"),()" + ab + ")]]",
       "{[7]={}}"},
      {"the later of two entries wins",
       R"([[("choice number","5"),()" + ab + R"()],[("choice number","5"),("spoilers","[\"C\"]")]])",
       R"({[5]={[1]="C"}})"},
      {"spoiler bytes unchanged", R"([[("choice number","1"),("spoilers","[\"\\233\\n\"]")]])",
       "{[1]={[1]=\"\xe9\\\n\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("choice-spoilers", c.file);
    EXPECT_EQ(call("get_fallback_choicespoilers"), c.shown);
  }
}

TEST_F(DataFileFunctionsTest, AnInvalidChoiceSpoilerFailsTheWholeCall) {
  const char* entries[] = {
      R"([("choice number","12a"),("spoilers","[\"A\"]")])",
      R"([("choice number","0x"),("spoilers","[\"A\"]")])",
      R"([("choice number","0x10000000000000000"),("spoilers","[\"A\"]")])",
      R"([("choice number","99999999999999999999"),("spoilers","[\"A\"]")])",
      R"([("choice number","12"),("spoilers","\"A\"")])",
      R"([("choice number","12")])",
      R"([("spoilers","[\"A\"]")])",
  };
  put("pulverize-groups", R"([("g",[0x10])])");
  for (const char* entry : entries) {
    SCOPED_TRACE(entry);
    // A good entry before the bad one is not returned either.
    put("choice-spoilers", std::string(R"([[("choice number","1"),("spoilers","[]")],)") + entry + "]");
    EXPECT_EQ(call("get_fallback_choicespoilers"),
              std::string("error: Native exception in get_fallback_choicespoilers: Internal error: Invalid choice "
                          "spoiler, id: ") +
                  entry);
    // Only that call fails: the other functions, and the next call once
    // the file is mended, work.
    EXPECT_EQ(call("get_pulverize_groups"), R"({[1]={["items"]={[16]=true},["label"]="g"}})");
    put("choice-spoilers", R"([[("choice number","0x1"),("spoilers","[]")]])");
    EXPECT_EQ(call("get_fallback_choicespoilers"), "{[1]={}}");
  }
}

TEST_F(DataFileFunctionsTest, PulverizeGroupsReadAsLabelledItemSets) {
  struct Case {
    std::string file;
    std::string shown;
  };
  const Case cases[] = {
      {"[]", "{}"},
      {"[]\n", "{}"},
      {R"([("twinkly",[1,2]),("empty",[]),("twice",[7,7,0x10])])",
       R"({[1]={["items"]={[1]=true,[2]=true},["label"]="twinkly"},[2]={["items"]={},["label"]="empty"},)"
       R"([3]={["items"]={[7]=true,[16]=true},["label"]="twice"}})"},
      {"[]\n\n", "error: Native exception in get_pulverize_groups: Internal error: Failed to read data file: "
                 "cache/data/pulverize-groups"},
      {R"([("label",["1"])])", "error: Native exception in get_pulverize_groups: Internal error: Failed to read "
                                "data file: cache/data/pulverize-groups"},
      {R"([("big",[0x10000000000000000])])", "error: Native exception in get_pulverize_groups: Internal error: "
                                             "Failed to read data file: cache/data/pulverize-groups"},
      {R"([("hex and octal",[0o20,-0x1,0xFFFFFF])])",
       R"({[1]={["items"]={[-1]=true,[16]=true,[16777215]=true},["label"]="hex and octal"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    put("pulverize-groups", c.file);
    EXPECT_EQ(call("get_pulverize_groups"), c.shown);
  }
}

TEST_F(DataFileFunctionsTest, AnUnreadableFileIsShownOnTheConsole) {
  put("pulverize-groups", "[]\n\n");
  console.clear();
  call("get_pulverize_groups");
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"=== ERROR ===", "Error reading data file: cache/data/pulverize-groups", "[]\n\n",
                                      "=== ERROR ===",
                                      "ERROR: Lua error in get_pulverize_groups: Internal error: Failed to read data "
                                      "file: cache/data/pulverize-groups"}));
}

TEST_F(DataFileFunctionsTest, RecipesAreReturnedByteForByte) {
  std::string recipes("any text\0\xff\n", 12);
  put("recipes", recipes);
  EXPECT_EQ(eval("return get_recipes()"), recipes);
  put("recipes", "");
  EXPECT_EQ(eval("return get_recipes()"), "");
}

TEST_F(DataFileFunctionsTest, AMissingFileIsAScriptErrorAndPrintsNoFileLines) {
  for (const char* function : {"get_recipes", "get_fallback_choicespoilers", "get_pulverize_groups"}) {
    SCOPED_TRACE(function);
    console.clear();
    const std::string shown = call(function);
    EXPECT_EQ(shown.rfind("error: Native exception in " + std::string(function) + ": ", 0), 0u) << shown;
    EXPECT_EQ(console.lines().size(), 1u);
  }
}

}  // namespace
}  // namespace tarnwick
