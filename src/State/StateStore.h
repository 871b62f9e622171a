// The character state store as the rest of the program calls it: loading
// the state sets for a request, single variables, named state files and the
// copy of the state kept on the game server.
//
// Every entry point takes the request record; the store reaches the
// character's status, the state database writer and the game server through
// it. Failures are TarnwickException cases or InternalConsistencyError, and
// pass to the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Brelm/Records.h"
#include "State/StateTypes.h"

namespace tarnwick {

// Makes sure the session's characterState holds the state of the request's
// identity (character, ascension, day, session id), reading the sets from
// the state database when it does not; a fresh read empties the session's
// script-state cache. Returns the loaded sets.
LoadedState loadState(const RefType& ref);

// Replaces the character, ascension and day tables with the sets held in
// memory, in one transaction; waits until it has run.
void storeLoadedState(const RefType& ref);

// One variable of a set ("request", "session", "character", "ascension",
// "day", or "fight" for the day variables named "fight." + name). Needs a
// readable state.
std::optional<std::string> getStateValue(const RefType& ref, const std::string& set, const std::string& name);
// Sets one variable; an empty value deletes it. The table write is queued,
// the game-server copy refreshed for the mirrored sets, and the change
// stamped with the character's turns played.
void setStateValue(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);
// Deletes every day variable whose name begins with "fight.".
void resetFightState(const RefType& ref);

// Named state files below the "state" directory, each holding one printed
// set. A missing file reads as the empty set (with a console line).
StateSet readStateFile(const Services& services, const std::string& fileName);
void writeStateFile(const Services& services, const std::string& fileName, const StateSet& set);
// Read, change and replace one file under that file's lock, so that
// concurrent updates of one file lose nothing.
void updateStateFile(const Services& services, const std::string& fileName,
                     const std::function<StateSet(StateSet)>& change);

// After a login: fetches the game server's copy, takes it over when it is
// newer than the local state and returns the printed outcome; nothing when
// the server holds no copy.
std::optional<std::string> loadSettingsFromServer(const RefType& ref);
// Stores the character, ascension and day sets on the game server unless
// the copy last stored by this session is the same.
void storeSettingsOnServer(const RefType& ref, const std::string& reason);

}  // namespace tarnwick
