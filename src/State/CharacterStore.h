// The character state store of one request, over narrow interfaces: where
// the character's status comes from, the state database's writer queue, the
// game server's pages, and the console. The free functions of
// State/StateStore.h wire the real ones from the request record; tests wire
// in-memory databases and stub servers.
//
// Locks: the session's characterStateLock is held from reading the loaded
// pair to replacing it (and queueing the table writes that go with the
// change, so the writer's order is the order of the changes in memory);
// serverStoreLock is held by a store on the game server from its
// comparison to the update of lastStoredSettings, and is taken before
// characterStateLock, never after it. Neither is held while a script runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Brelm/Api.h"
#include "Records/Records.h"
#include "Records/StateTypes.h"
#include "Util/Json.h"

namespace tarnwick {

// The character's current status (name, turns played, ascension, day,
// form token).
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  virtual ApiInfo currentStatus() const = 0;
};

// The writer queue of the character's state database: runs each action on
// the open database after every action queued before it; returns at once.
class StateDbQueue {
 public:
  virtual ~StateDbQueue() = default;
  virtual void queue(DbAction action) const = 0;
};

// Pages of the game server, without scripts. A maintenance or login page
// answering in place of the page is a failure.
class GamePages {
 public:
  virtual ~GamePages() = default;
  // GET of a path with its query; the body.
  virtual std::string get(const std::string& pathAndQuery) const = 0;
  // POST of the form fields in their order; the body.
  virtual std::string post(const std::string& path, const Params& fields) const = 0;
};

// Runs an action as a timed action with the label (see log_timed_action).
using TimedRunner = std::function<void(std::string_view label, const std::function<void()>& action)>;

struct StoreParts {
  SessionDataType& session;
  // The request's state was read; without it every use of the loaded sets
  // fails with InternalError "Invalid state while trying to read".
  bool stateReadable = false;
  // md5_hex of the browser's PHPSESSID value; absent without one.
  std::optional<std::string> sessionId;
  const StatusSource& status;
  const StateDbQueue& db;
  const GamePages& server;
  Console& console;
  // "" or a directory ending in "/": where the dump of unreadable actionbar
  // data goes.
  std::string workingDirectory;
  // Times the database read of loadState; null runs it untimed.
  TimedRunner timed;
  // Told when loadState cannot read the state database file (a damaged
  // file, a directory, a file that cannot be opened) and when it can again;
  // null tells nobody.
  StorageStatus* storage = nullptr;
  // How long loadState and storeLoadedState wait for the state database's
  // writer, which may hold writes that keep failing (a full disk); zero
  // waits without a bound.
  std::chrono::seconds dbWaitLimit{0};
  // Why the state database file of that name cannot be used now: its
  // folder missing or not writable, or, once the file has been opened
  // (`opened`), the file gone from it, when its writes would be lost;
  // nothing when it can. Null checks nothing.
  std::function<std::optional<std::string>(const std::string& fileName, bool opened)> fileProblem = nullptr;
};

class CharacterStore {
 public:
  explicit CharacterStore(StoreParts parts) : p_(std::move(parts)) {}

  // (character name, ascension, days this run) of the status and the
  // session id; a request without session id is InternalConsistencyError.
  StateIdentity stateIdentity() const;

  // The session's loaded sets for the request's identity. When the session
  // holds them already, nothing is read or printed. Otherwise, timed as
  // "read state from db", prints "INFO: Loading local state from
  // database...", reads the session, character, ascension and day tables
  // of that identity on the writer and waits (a session table without
  // "character" is replaced in memory by the four status variables
  // character, pwd, ascension number and day), starts an empty request set,
  // empties the session's script-state cache and holds the new pair. A
  // failed read prints "DEBUG loadState exception: " + its text and passes
  // on; the held pair stays. A read that the database file itself fails
  // (the engine's failure) marks the file unreadable in the storage status
  // with the engine's message as cause; a read that succeeds clears that.
  // Before the held pair is given and before and after a read, the file is
  // checked (fileProblem); a problem marks it unreadable with the problem
  // as cause, lets the held pair go (so the first request after the
  // problem is mended reads the file again) and fails with InternalError
  // "the state database " + file + " cannot be used: " + the problem.
  LoadedState loadState();

  // Replaces the character, ascension and day tables of the held pair's
  // identity with its sets, in one transaction (rolled back on failure),
  // and waits; prints "INFO: stored loaded settings in database.". An empty
  // cell is InternalConsistencyError, before anything is queued.
  void storeLoadedState();

  // One variable of a set ("fight" n is the day variable "fight." + n).
  std::optional<std::string> getStateValue(const std::string& set, const std::string& name) const;
  // An empty value deletes the variable; any other is written.
  void setStateValue(const std::string& set, const std::string& name, const std::string& value);
  // Change the held set at once, queue the table write (none for "request")
  // to the held identity's table, then the follow-up: for the character,
  // ascension and day sets a store on the game server ("wrote " + set + "/"
  // + name), and for every set the stamp "turnsplayed last state change" =
  // the turns played, queued for the character table. The stamp is queued
  // even when the store fails; the store's failure then passes on.
  void insertStateValue(const std::string& set, const std::string& name, const std::string& value);
  void deleteStateValue(const std::string& set, const std::string& name);
  // Deletes, one by one, every day variable whose name begins with "fight.".
  void resetFightState();

  // After a login: fetches the actionbar object; no "tarnwick state" member
  // gives nothing. Otherwise applies it (applyServerSettings), stores the
  // held sets in the database (storeLoadedState) and returns the printed
  // list of the sets taken over, e.g. ["character","ascension"]. Data that
  // is not a JSON object prints "ERROR: Invalid actionbar data: " + the
  // problem and three advice lines, is written to
  // DEBUG-invalid-actionbar-data.json in the working directory, and fails
  // with StateException.
  std::optional<std::string> loadSettingsFromServer();
  // Judges the copy (judgeServerCopy) against the held pair's identity and
  // the held local stamp and puts the taken-over sets into the held pair,
  // all in one locked step.
  std::vector<std::string> applyServerSettings(const JsonValue& copy);

  // Sends the held character, ascension and day sets (without fight
  // variables) to the game server inside the fetched actionbar object,
  // unless they are what this session stored last. Prints "INFO: stored
  // settings on server (" + characters of the JSON text + " bytes.)
  // because: " + reason, and records the copy only after the post returned.
  void storeSettingsOnServer(const std::string& reason);

 private:
  StateIdentity identityOf(const ApiInfo& status) const;
  // The check of loadState (fileProblem); the caller holds
  // characterStateLock.
  void checkStateFile(const std::string& fileName, bool opened);
  Cell<CharacterState>& requireState() const;
  // The pair the cell holds; none held is InternalConsistencyError.
  static std::pair<StateIdentity, LoadedState> heldPair(const Cell<CharacterState>& cell);
  void changeVariable(const std::string& set, const std::string& name, const std::optional<std::string>& value);
  void writeStateValue(const std::string& set, const std::string& name);
  void stampChange();
  [[noreturn]] void invalidActionbar(const std::string& text, const std::string& problem) const;

  StoreParts p_;
};

}  // namespace tarnwick
