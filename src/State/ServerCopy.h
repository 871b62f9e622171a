// The copy of the character, ascension and day sets kept on the game
// server: the member "tarnwick state" of the character's actionbar object,
// how it is built from the loaded state, how it is placed into the fetched
// object, and how a fetched copy is judged for taking over. Pure functions;
// the requests are made by the state store.
//
// The member is an object of four objects of strings, in this order:
//   "character": {"name": character name, "state": printed character set}
//   "ascension": {"ascension": ascension number, "state": printed set}
//   "day": {"ascension-day": "<ascension>-<day>", "state": printed day set
//           without its fight variables}
//   "timestamp": {"turnsplayed": turns played when it was built}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Records/Records.h"
#include "Records/StateTypes.h"
#include "Util/Json.h"

namespace tarnwick {

class Console;

inline constexpr std::string_view kServerStateMember = "tarnwick state";
// Written to the working directory when the fetched object is unreadable.
inline constexpr std::string_view kInvalidActionbarDumpName = "DEBUG-invalid-actionbar-data.json";

// "/actionbar.php?action=fetch&for=tarnwick+<version>+by+Morvane&format=json"
std::string actionbarFetchPath();
inline constexpr std::string_view kActionbarPath = "/actionbar.php";
// The form fields, in order, of the POST that replaces the actionbar object:
// action=set, for, format=json, bar, pwd.
Params actionbarSetFields(const std::string& barJson, const std::string& pwd);

// The day set without the variables whose names begin with "fight.".
StateSet withoutFightVariables(const StateSet& day);

// What a store compares with the session's last stored copy: "(", the
// printed character set, ",", the printed ascension set, ",", the printed
// day set without fight variables, ")". Equal sets give equal texts.
std::string storedSettingsText(const LoadedState& state);

// The value of "tarnwick state" for the loaded sets. The identity fields
// come from the identity the sets were loaded for, so a day or ascension
// that began since cannot relabel them.
JsonValue serverSettingsObject(const StateIdentity& identity, const LoadedState& state, int64_t turnsPlayed);

// The first member of that name of an object, whatever its kind; null when
// there is none or `object` is no object.
const JsonValue* firstMember(const JsonValue& object, std::string_view name);

// The object to send back: every member of the fetched object in its order
// except those named "tarnwick state", then "tarnwick state" with the new
// value. The fetched object must be an object (InternalConsistencyError).
JsonValue withServerState(const JsonValue& actionbar, JsonValue state);

// The outcome of judging a fetched copy: the names of the sets taken over
// (character, then ascension, then day; or the single word "Nothing") and
// the sets themselves.
struct ServerCopyTakeOver {
  std::vector<std::string> taken;
  std::optional<StateSet> character;
  std::optional<StateSet> ascension;
  std::optional<StateSet> day;
};

// Judges the value of "tarnwick state" for the identity, given the local
// stamp (the character variable "turnsplayed last state change"), and
// prints the decision's console lines:
//  - no "timestamp": "INFO: no turnsplayed timestamp for server settings";
//  - a server stamp below the local one: "WARNING: server settings are old "
//    + ("<server>",Just "<local>");
//  - otherwise (no readable local number, or equal or greater):
//    "INFO: server settings are recent " + the pair, then for each set in
//    the chain character -> ascension -> day "  loading <set> state" and
//    the check of its identity field; the chain stops at the first
//    mismatch.
// A copy that is not an object of objects of strings, a member that a step
// needs and lacks, a server stamp that must be compared and is no integer,
// or a printed set that does not read: InternalConsistencyError.
ServerCopyTakeOver judgeServerCopy(const JsonValue& copy, const StateIdentity& identity,
                                   const std::optional<std::string>& localStamp, Console& console);

// The state with each taken-over set in place of its own.
LoadedState withTakenOver(LoadedState state, const ServerCopyTakeOver& takeOver);

// The number of characters of a UTF-8 text (bytes that do not continue a
// character).
size_t utf8CharacterCount(std::string_view text);

}  // namespace tarnwick
