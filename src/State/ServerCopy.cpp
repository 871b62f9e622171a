/*
 * Turns the loaded sets into the copy sent to the game server, and decides what a fetched copy may
 * replace. On a store, the printed sets are compared with the last stored text, then wrapped with
 * their identity and placed into the freshly fetched object, which goes back as a form field. On a
 * load, the copy passes a shape check, then a stamp comparison, then the identity chain, and the
 * sets that pass replace the held ones. Nothing is kept here between calls; locking and requests
 * are left to the caller.
 */
#include "State/ServerCopy.h"

#include "State/StateTables.h"
#include "Util/Console.h"
#include "Util/Identification.h"
#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

JsonValue stringMembers(std::initializer_list<std::pair<std::string, std::string>> members) {
  JsonValue::Object object;
  for (const auto& [name, value] : members) object.emplace_back(name, JsonValue::string(value));
  return JsonValue::object(std::move(object));
}

// Both the builder and the check of a copy use this form, so they agree on it: ascension 12, day 3
// gives "12-3".
std::string ascensionDay(int64_t ascension, int64_t days) {
  return std::to_string(ascension) + "-" + std::to_string(days);
}

// The copy must be an object of objects of strings.
void checkCopyShape(const JsonValue& copy) {
  // Runs before any field is read, so later steps can call asString without checking kinds.
  // Members that no step uses are checked too: one extra number in the copy rejects it whole.
  if (copy.kind() != JsonValue::Kind::Object) throw InternalConsistencyError("the server copy is not a JSON object");
  for (const auto& [name, group] : copy.asObject()) {
    if (group.kind() != JsonValue::Kind::Object)
      throw InternalConsistencyError("the server copy's member " + quoteText(name) + " is not an object");
    for (const auto& [field, value] : group.asObject()) {
      if (value.kind() != JsonValue::Kind::String)
        throw InternalConsistencyError("the server copy's field " + quoteText(name) + "/" + quoteText(field) +
                                       " is not a string");
    }
  }
}

// The result refers into the object passed in, which must outlive it.
const JsonValue& requiredMember(const JsonValue& object, std::string_view name, std::string_view where) {
  const JsonValue* member = firstMember(object, name);
  if (member == nullptr)
    throw InternalConsistencyError("the server copy has no " + quoteText(name) + " in " + std::string(where));
  return *member;
}

const std::string& requiredText(const JsonValue& copy, std::string_view group, std::string_view field) {
  return requiredMember(requiredMember(copy, group, "the copy"), field, group).asString();
}

// A throw here drops the whole outcome, including sets already read earlier in the chain, so the
// held pair stays as it was.
StateSet printedSet(const JsonValue& copy, std::string_view group) {
  const std::string& text = requiredText(copy, group, "state");
  auto set = read_or_nothing<StateSet>(text);
  if (!set) throw InternalConsistencyError("the server copy's " + std::string(group) + " state does not read");
  return std::move(*set);
}

// The chain of identity checks of a recent copy.
ServerCopyTakeOver takeOverChain(const JsonValue& copy, const StateIdentity& identity, Console& console) {
  // The word "Nothing" stands until the name matches; the character step then assigns the list
  // afresh, while later steps append to it.
  ServerCopyTakeOver result;
  result.taken = {"Nothing"};
  console.printLine("  loading character state");
  if (requiredText(copy, "character", "name") != identity.characterName) return result;
  result.character = printedSet(copy, "character");
  result.taken = {"character"};

  console.printLine("  loading ascension state");
  const auto ascension = readNotationInteger(requiredText(copy, "ascension", "ascension"));
  if (ascension != identity.ascensionNumber) return result;
  result.ascension = printedSet(copy, "ascension");
  result.taken.push_back("ascension");

  console.printLine("  loading day state");
  // Compared as text, so a copy marked "12-03" does not match "12-3".
  if (requiredText(copy, "day", "ascension-day") != ascensionDay(identity.ascensionNumber, identity.daysThisRun))
    return result;
  result.day = printedSet(copy, "day");
  result.taken.push_back("day");
  return result;
}

}  // namespace

std::string actionbarFetchPath() {
  return std::string(kActionbarPath) + "?action=fetch&" + api_client_tag() + "&format=json";
}

Params actionbarSetFields(const std::string& barJson, const std::string& pwd) {
  return {{"action", "set"}, {"for", api_client_name()}, {"format", "json"}, {"bar", barJson}, {"pwd", pwd}};
}

StateSet withoutFightVariables(const StateSet& day) {
  StateSet kept;
  for (const auto& [name, value] : day) {
    // The source is walked in its own order, so the end is the right place for each kept entry.
    if (!isFightVariable(name)) kept.emplace_hint(kept.end(), name, value);
  }
  return kept;
}

// Without the fight variables, a change to those alone leaves the text equal and causes no new
// store. Turns played is an argument of the built object only, not of this text.
std::string storedSettingsText(const LoadedState& state) {
  return "(" + printValue(state.character.get()) + "," + printValue(state.ascension.get()) + "," +
         printValue(withoutFightVariables(state.day)) + ")";
}

// Numbers are written as strings too, because checkCopyShape accepts nothing else when the copy is
// read back.
JsonValue serverSettingsObject(const StateIdentity& identity, const LoadedState& state, int64_t turnsPlayed) {
  const std::string ascension = std::to_string(identity.ascensionNumber);
  return JsonValue::object({
      {"character", stringMembers({{"name", identity.characterName}, {"state", printValue(state.character.get())}})},
      {"ascension", stringMembers({{"ascension", ascension}, {"state", printValue(state.ascension.get())}})},
      {"day",
       stringMembers({{"ascension-day", ascensionDay(identity.ascensionNumber, identity.daysThisRun)},
                      {"state", printValue(withoutFightVariables(state.day))}})},
      {"timestamp", stringMembers({{"turnsplayed", std::to_string(turnsPlayed)}})},
  });
}

const JsonValue* firstMember(const JsonValue& object, std::string_view name) {
  if (object.kind() != JsonValue::Kind::Object) return nullptr;
  for (const auto& [memberName, value] : object.asObject()) {
    if (memberName == name) return &value;
  }
  return nullptr;
}

JsonValue withServerState(const JsonValue& actionbar, JsonValue state) {
  JsonValue::Object members;
  for (const auto& member : actionbar.asObject()) {
    // Drops duplicates of the old member as well; one left in front would be what firstMember
    // finds on the next load.
    if (member.first != kServerStateMember) members.push_back(member);
  }
  members.emplace_back(std::string(kServerStateMember), std::move(state));
  return JsonValue::object(std::move(members));
}

ServerCopyTakeOver judgeServerCopy(const JsonValue& copy, const StateIdentity& identity,
                                   const std::optional<std::string>& localStamp, Console& console) {
  checkCopyShape(copy);
  const JsonValue* timestamp = firstMember(copy, "timestamp");
  if (timestamp == nullptr) {
    console.printLine("INFO: no turnsplayed timestamp for server settings");
    return ServerCopyTakeOver{{"Nothing"}, {}, {}, {}};
  }
  const std::string serverStamp = requiredMember(*timestamp, "turnsplayed", "timestamp").asString();
  // Stamps compare as integers of any size.
  const std::optional<IntegerDigits> localNumber =
      localStamp ? read_or_nothing<IntegerDigits>(*localStamp) : std::nullopt;
  // Stays true when there is no readable local stamp: the server's copy then counts as recent and
  // its stamp is not parsed.
  bool recent = true;
  if (localNumber) {
    // As integers, server "1000" is newer than local "999", though as text it would sort lower.
    const auto serverNumber = read_or_nothing<IntegerDigits>(serverStamp);
    if (!serverNumber) throw InternalConsistencyError("the server copy's stamp is no integer: " + quoteText(serverStamp));
    recent = compareIntegers(*serverNumber, *localNumber) >= 0;  // equal stamps count as recent
  }
  const std::string stamps = printValue(std::make_pair(serverStamp, localStamp));
  if (!recent) {
    console.printLine("WARNING: server settings are old " + stamps);
    return ServerCopyTakeOver{{"Nothing"}, {}, {}, {}};
  }
  console.printLine("INFO: server settings are recent " + stamps);
  return takeOverChain(copy, identity, console);
}

// Each set is replaced whole, not merged: a local variable missing from the server's set is gone
// afterwards.
LoadedState withTakenOver(LoadedState state, const ServerCopyTakeOver& takeOver) {
  if (takeOver.character) state.character = *takeOver.character;
  if (takeOver.ascension) state.ascension = *takeOver.ascension;
  if (takeOver.day) state.day = *takeOver.day;
  return state;
}

size_t utf8CharacterCount(std::string_view text) {
  size_t count = 0;
  for (const char c : text) {
    // Continuation bytes have the top bits 10. For "é", bytes C3 A9, the mask gives C0 and 80, so
    // only the first is counted.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace tarnwick
