// The scripting guide (docs/scripting.md) against the program: its example
// scripts are the fixture files of tests/guide/ byte for byte, and its
// table of functions per script kind is what the script states really get.
#include <gmock/gmock.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Lua/ScriptHostFixture.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;

std::string readSourceFile(const std::string& relative) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string guide() { return readSourceFile("docs/scripting.md"); }

// Each "<!-- example: PATH -->" line of the guide and the body of the
// ```lua block that follows it.
std::map<std::string, std::string> exampleBlocks(const std::string& text) {
  const std::string marker = "<!-- example: ";
  const std::string open = "```lua\n";
  const std::string close = "\n```\n";
  std::map<std::string, std::string> blocks;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const size_t nameEnd = text.find(" -->\n", at);
    const std::string path = text.substr(at + marker.size(), nameEnd - at - marker.size());
    const size_t body = nameEnd + 5;
    if (text.compare(body, open.size(), open) != 0) {
      ADD_FAILURE() << "no ```lua block right after the marker of " << path;
      continue;
    }
    const size_t end = text.find(close, body + open.size());
    EXPECT_TRUE(blocks.emplace(path, text.substr(body + open.size(), end + 1 - body - open.size())).second) << path;
  }
  return blocks;
}

TEST(Guide, ExampleBlocksAreTheFixtureFiles) {
  const auto blocks = exampleBlocks(guide());
  std::vector<std::string> paths;
  for (const auto& [path, body] : blocks) {
    paths.push_back(path);
    EXPECT_EQ(body, readSourceFile(path)) << path;
  }
  EXPECT_THAT(paths, ElementsAre("tests/guide/printer.lua", "tests/guide/process-page.lua", "tests/guide/sendchat.lua"));
}

const std::vector<std::string> kKinds{"WHENEVER", "PROCESS", "PRINTER", "AUTOMATE", "INTERCEPT"};

// The guide's function table (the first table after its marker line): for
// each kind, the functions marked "yes".
std::map<std::string, std::set<std::string>> guideFunctionsByKind() {
  const std::string text = guide();
  const size_t marker = text.find("<!-- function table");
  EXPECT_NE(marker, std::string::npos);
  std::istringstream in(text.substr(text.find("\n|", marker) + 1));
  std::map<std::string, std::set<std::string>> byKind;
  for (std::string line; std::getline(in, line) && line.starts_with("|");) {
    if (!line.starts_with("| `")) continue;  // the head and its rule
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    EXPECT_EQ(cells.size(), kKinds.size() + 1) << line;
    const std::string name = cells[0].substr(1, cells[0].size() - 2);
    for (size_t k = 0; k < kKinds.size() && k + 1 < cells.size(); ++k) {
      if (cells[k + 1] == "yes") byKind[kKinds[k]].insert(name);
      else EXPECT_EQ(cells[k + 1], "-") << line;
    }
  }
  return byKind;
}

// The globals of a state that are native functions (userdata; the
// standard libraries put none in the global table), sorted, one per line.
constexpr const char* kNativeGlobals =
    "return function(r) local names = {} "
    "for name, value in pairs(_G) do if type(value) == 'userdata' then names[#names + 1] = name end end "
    "table.sort(names) local out = table.concat(names, '\\n') "
    "if r.request_type then return out, '/x' end return out end";

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

class GuideFunctionTable : public testing::ScriptHostTest {};

TEST_F(GuideFunctionTable, IsWhatEachKindGets) {
  for (const char* script : {"chat", "process-page", "printer", "automate", "intercept"})
    writeScript(std::string("scripts/") + script + ".lua", kNativeGlobals);
  const RefType r = ref(true);
  const Uri u = parse_uri_or_fail("/x");
  std::map<std::string, std::set<std::string>> actual{
      {"WHENEVER", lines(text(run_chat_script(r, u, u, "", {})))},
      {"PROCESS", lines(text(run_process_page_script(r, u, u, "", {})))},
      {"PRINTER", lines(text(run_printer_script(r, u, u, "", {})))},
      {"AUTOMATE", lines(text(run_automate_script(r, u, u, "", {})))},
      {"INTERCEPT", lines(std::get<InterceptResult>(run_intercept_script(r, u, {}, "GET")).page)},
  };
  const auto documented = guideFunctionsByKind();
  for (const std::string& kind : kKinds) {
    ASSERT_TRUE(documented.contains(kind)) << kind;
    EXPECT_EQ(documented.at(kind), actual.at(kind)) << kind;
  }
}

}  // namespace
}  // namespace tarnwick
