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

#include "Records/Records.h"
#include "Records/StateTypes.h"

namespace tarnwick {

// Makes sure the session's characterState holds the state of the request's
// identity (character, ascension, day, session id), reading the sets from
// the state database when it does not; a fresh read empties the session's
// script-state cache. Returns the loaded sets.
LoadedState loadState(const RefType& ref);

// Replaces the character, ascension and day tables with the sets held in
// memory, in one transaction (rolled back when a statement fails); waits
// until it has run.
void storeLoadedState(const RefType& ref);

// One variable of a set ("request", "session", "character", "ascension",
// "day", or "fight" for the day variables named "fight." + name). Needs a
// readable state.
std::optional<std::string> getStateValue(const RefType& ref, const std::string& set, const std::string& name);
// Sets one variable; an empty value deletes it. The table write is queued,
// the game-server copy refreshed for the mirrored sets, and the change
// stamped with the character's turns played (also when the refresh fails,
// whose failure then passes on after the local change was made).
void setStateValue(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);
// Deletes every day variable whose name begins with "fight.".
void resetFightState(const RefType& ref);

// Named state files below the "state" directory, each holding one printed
// set: "fromList " and the list of (name, value) pairs in name order. The
// file name must be one plain path component (checkFileNamePart); any other
// fails with InternalError "Invalid file name: " + name and touches nothing.
//
// readStateFile: a missing file prints "State file " + name + " does not
// already exist." and reads as the empty set; a text that is not one
// printed set (at most one line feed may follow it) is an
// InternalConsistencyError; other read failures pass on.
StateSet readStateFile(const Services& services, const std::string& fileName);
// Replaces the file through a temporary file in the same directory and a
// rename, so a reader sees the old or the new text, never a part of one.
void writeStateFile(const Services& services, const std::string& fileName, const StateSet& set);
// Read, change and replace one file while holding an exclusive lock on its
// lock file (the name + ".lock", beside it), so that concurrent updates of
// one file, from any thread or process, lose nothing. A failing change
// leaves the file as it was.
void updateStateFile(const Services& services, const std::string& fileName,
                     const std::function<StateSet(StateSet)>& change);

// The per-character file names of the "state" directory:
// "character-" + name + ".state.sqlite3" and "chat-" + name + ".state".
// A character name holding "/" or NUL, or that is "." or "..", fails with
// InternalError "Invalid file name: " + name.
std::string stateDatabaseFileName(const std::string& characterName);
std::string chatStateFileName(const std::string& characterName);

// After a login: fetches the game server's copy, takes it over when it is
// newer than the local state and returns the printed outcome; nothing when
// the server holds no copy.
std::optional<std::string> loadSettingsFromServer(const RefType& ref);
// Stores the character, ascension and day sets on the game server unless
// the copy last stored by this session is the same. Stores of one session
// run one at a time.
void storeSettingsOnServer(const RefType& ref, const std::string& reason);

}  // namespace tarnwick
