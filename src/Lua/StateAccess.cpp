/*
 * Gives scripts checked access to named state values. Reading or writing a state set first
 * requires a readable record, then looks the set name up in a fixed list, and only then reaches
 * the state store. Chat state takes neither check and goes to a file chosen by the character's
 * name.
 */
#include "Lua/StateAccess.h"

#include <array>
#include <algorithm>

#include "Brelm/Api.h"
#include "Lua/JsonXml.h"
#include "State/StateStore.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {

namespace {

// One name longer than the writable list: scripts can read "character" but not set it.
constexpr std::array<std::string_view, 5> kReadableSets{"character", "ascension", "day", "fight", "session"};
constexpr std::array<std::string_view, 4> kWritableSets{"ascension", "day", "fight", "session"};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& sets, const std::string& set) {
  return std::find(sets.begin(), sets.end(), set) != sets.end();
}

void requireReadable(const RefType& ref, const char* verb, const std::string& name) {
  if (!is_state_readable(ref))
    raise_lua_error(std::string("Error: Trying to ") + verb + " state \"" + name + "\" before state is available.");
}

}  // namespace

std::string script_get_state(const RefType& ref, const std::string& set, const std::string& name) {
  // Checked before the set name, so an unknown set on an unreadable state reports the state error,
  // not the set error.
  requireReadable(ref, "get", name);
  if (!isOneOf(kReadableSets, set)) raise_lua_error("cannot read stateset " + quoteText(set));
  return getStateValue(ref, set, name).value_or("");
}

void script_set_state(const RefType& ref, const std::string& set, const std::string& name,
                      const std::string& value) {
  requireReadable(ref, "set", name);
  if (!isOneOf(kWritableSets, set)) raise_lua_error("cannot write to stateset " + quoteText(set));
  setStateValue(ref, set, name, value);
}

void script_reset_fight_state(const RefType& ref) { resetFightState(ref); }

std::string chat_state_file_name(const RefType& ref) { return chatStateFileName(getApiInfo(ref).characterName()); }

std::string script_get_chat_state(const RefType& ref, const std::string& name) {
  const StateSet set = readStateFile(ref.globalStuff->services, chat_state_file_name(ref));
  const auto found = set.find(name);
  // Empty values are stored as well, so a script cannot tell an empty value from a missing name.
  return found == set.end() ? "" : found->second;
}

void script_set_chat_state(const RefType& ref, const std::string& name, const std::string& value) {
  // The callback changes its own copy of the whole set and returns it, so the other names are
  // kept; an existing value for this name is replaced.
  updateStateFile(ref.globalStuff->services, chat_state_file_name(ref), [&](StateSet set) {
    set.insert_or_assign(name, value);
    return set;
  });
}

}  // namespace tarnwick
