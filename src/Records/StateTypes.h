// The character state's data model: named text variables grouped in sets,
// the five sets held for one character, and the identity they belong to.
#pragma once

#include <map>
#include <string>

namespace tarnwick {

// One state set: variable name -> value, ordered by the names' bytes.
using StateSet = std::map<std::string, std::string>;

// The five held sets of one character, in this order.
struct LoadedState {
  StateSet request;  // memory only; starts empty at every load
  StateSet session;
  StateSet character;
  StateSet ascension;
  StateSet day;
  bool operator==(const LoadedState&) const = default;
};

// What a LoadedState belongs to. Equal when all four fields are equal.
struct StateIdentity {
  std::string characterName;
  long ascensionNumber = 0;
  long daysThisRun = 0;
  std::string sessionId;  // md5_hex of the browser's PHPSESSID value
  bool operator==(const StateIdentity&) const = default;
};

}  // namespace tarnwick
