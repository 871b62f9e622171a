/*
 * Reads data files below the working directory and pushes their contents to Lua, one result per
 * call, which is the 1 that each function returns. Recipes go over as raw bytes; choice spoilers
 * and pulverize groups are first parsed from printed notation into typed values and then built
 * into tables. Parsing and checking finish before the first push, so a malformed file throws with
 * nothing of the result on the Lua stack.
 */
#include "Lua/DataFileFunctions.h"

#include <utility>
#include <vector>

#include "Lua/JsonXml.h"
#include "Util/Files.h"
#include "Util/Form.h"
#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

using ChoiceSpoilerEntry = std::vector<std::pair<std::string, std::string>>;
using PulverizeGroup = std::pair<std::string, std::vector<int64_t>>;

constexpr const char* kRecipesFile = "cache/data/recipes";
constexpr const char* kChoiceSpoilersFile = "cache/data/choice-spoilers";
constexpr const char* kPulverizeGroupsFile = "cache/data/pulverize-groups";

std::string readWhole(const RefType& ref, const std::string& name) {
  // The name is appended as it is, so workingDirectory must be empty or end in a slash.
  return readFileBytes(ref.globalStuff->workingDirectory + name);
}

// The file read as one printed value of type T.
template <class T>
T readDataFile(const RefType& ref, const std::string& name) {
  const std::string text = readWhole(ref, name);
  std::optional<T> value = read_or_nothing<T>(text);
  if (!value) {
    Console& console = ref.globalStuff->services.console;
    console.printLine("=== ERROR ===");
    console.printLine("Error reading data file: " + name);
    // The console gets the entire file text, while the exception carries just the name.
    console.printLine(text);
    console.printLine("=== ERROR ===");
    throw InternalError("Failed to read data file: " + name);
  }
  return std::move(*value);
}

struct ChoiceSpoiler {
  int64_t choice;
  std::vector<std::string> spoilers;
};

// Each step runs only if the one before gave a value, so the single check at the end covers a
// missing field, a number that does not parse and a spoiler list that does not parse. It also
// guarantees that choice is set when it is dereferenced.
ChoiceSpoiler readChoiceSpoiler(const ChoiceSpoilerEntry& entry) {
  const std::optional<std::string> number = firstParam(entry, "choice number");
  const std::optional<std::string> spoilers = number ? firstParam(entry, "spoilers") : std::nullopt;
  std::optional<int64_t> choice = spoilers ? readNotationInteger(*number) : std::nullopt;
  std::optional<std::vector<std::string>> texts =
      choice ? read_or_nothing<std::vector<std::string>>(*spoilers) : std::nullopt;
  if (!texts) throw InternalError("Invalid choice spoiler, id: " + printValue(entry));
  return ChoiceSpoiler{*choice, std::move(*texts)};
}

// A new table {[n] = true} for each item n.
void pushItemSet(lua_State* L, const std::vector<int64_t>& items) {
  LM::newtable(L);
  for (const int64_t item : items) {
    LM::pushinteger(L, static_cast<lua_Integer>(item));
    LM::pushboolean(L, true);
    // With the key and value on top, the table lies at -3; settable pops both, leaving the table
    // on top for the next item. Items 5 and 9 give {[5] = true, [9] = true}, and a repeated item
    // changes nothing.
    LM::settable(L, -3);
  }
}

}  // namespace

int get_recipes(const RefType& ref, lua_State* L) {
  LM::pushbytestring(L, readWhole(ref, kRecipesFile));
  return 1;
}

int get_fallback_choicespoilers(const RefType& ref, lua_State* L) {
  const auto entries = readDataFile<std::vector<ChoiceSpoilerEntry>>(ref, kChoiceSpoilersFile);
  // Every entry is checked before anything is pushed: a bad one fails the
  // whole call.
  std::vector<ChoiceSpoiler> spoilers;
  spoilers.reserve(entries.size());
  for (const ChoiceSpoilerEntry& entry : entries) spoilers.push_back(readChoiceSpoiler(entry));
  LM::newtable(L);
  // Entries are stored under their choice number, so if a number occurs twice the later entry
  // replaces the earlier one.
  for (const ChoiceSpoiler& spoiler : spoilers) {
    LM::pushinteger(L, static_cast<lua_Integer>(spoiler.choice));
    push_text_list(L, spoiler.spoilers);
    LM::settable(L, -3);
  }
  return 1;
}

int get_pulverize_groups(const RefType& ref, lua_State* L) {
  const auto groups = readDataFile<std::vector<PulverizeGroup>>(ref, kPulverizeGroupsFile);
  LM::newtable(L);
  lua_Integer i = 0;
  for (const auto& [label, items] : groups) {
    // Counting up before the push makes the keys start at 1, as Lua sequences do, in the order of
    // the file.
    LM::pushinteger(L, ++i);
    LM::newtable(L);
    set_text_field(L, "label", label);
    LM::pushstring(L, "items");
    pushItemSet(L, items);
    // The two settable calls act on different tables. This one stores the item set in the group's
    // table and pops key and value, which brings the outer table to -3 for the next call to store
    // the group under its index.
    LM::settable(L, -3);
    LM::settable(L, -3);
  }
  return 1;
}

}  // namespace tarnwick
