// The local half of the character store: loading the sets, storing them
// whole, and single variables.
#include "State/CharacterStore.h"

#include <mutex>

#include "State/StateStore.h"
#include "State/StateTables.h"
#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// Queues an action that gives a reply on the writer and returns the slot
// of its reply: the action's value, or its failure. An action dropped
// without being run fills the slot with a failure, so no caller waits for
// ever.
template <class T, class Fn>
Slot<T> queueWithReply(const StateDbQueue& db, Fn fn) {
  Slot<T> reply;
  auto unfilled = std::make_shared<typename Slot<T>::Guard>(reply);
  db.queue([reply, unfilled, fn = std::move(fn)](Database& database) mutable {
    reply.fulfil([&] { return fn(database); });
  });
  return reply;
}

// The reply of a queued action, waited for at most `limit` (zero: without
// a bound), so that writes held back by a full disk do not hold the page
// that needs the reply for ever.
template <class T>
const T& awaitDb(const Slot<T>& reply, std::chrono::seconds limit) {
  if (limit.count() > 0 && !reply.waitFor(limit))
    throw InternalError("the state database did not answer within " + std::to_string(limit.count()) +
                        " seconds (TARNWICK_NETWORK_TIMEOUT): earlier writes to it are still waiting");
  return reply.get();
}

// The held set of a name, in the order the names are compared.
template <class State>
auto& setOf(State& state, const std::string& set) {
  if (set == "ascension") return state.ascension;
  if (set == "character") return state.character;
  if (set == "day") return state.day;
  if (set == "request") return state.request;
  if (set == "session") return state.session;
  throw InternalError("Invalid state table type: " + set);
}

bool isMirroredSet(const std::string& set) { return set == "character" || set == "ascension" || set == "day"; }

// Runs on the writer: the four tables of the identity.
LoadedState readLoadedState(Console& console, Database& db, const StateIdentity& identity, const ApiInfo& status) {
  LoadedState state;
  state.session = readStateTable(console, db, stateTableName("session", identity));
  if (!state.session.contains("character")) {
    console.printLine("  DB: Retrieving session data...");
    console.printLine("  DB: retrieved name=" + identity.characterName);
    state.session = {{"character", identity.characterName},
                     {"pwd", status.apiPwd()},
                     {"ascension number", std::to_string(identity.ascensionNumber)},
                     {"day", std::to_string(identity.daysThisRun)}};
  }
  state.character = readStateTable(console, db, stateTableName("character", identity));
  state.ascension = readStateTable(console, db, stateTableName("ascension", identity));
  state.day = readStateTable(console, db, stateTableName("day", identity));
  return state;
}

InternalConsistencyError noLoadedState() {
  return InternalConsistencyError("the session holds no loaded character state");
}

}  // namespace

Cell<CharacterState>& CharacterStore::requireState() const {
  if (!p_.stateReadable) throw InternalError("Invalid state while trying to read");
  return p_.session.characterState;
}

std::pair<StateIdentity, LoadedState> CharacterStore::heldPair(const Cell<CharacterState>& cell) {
  CharacterState held = cell.get();
  if (!held) throw noLoadedState();
  return std::move(*held);
}

StateIdentity CharacterStore::identityOf(const ApiInfo& status) const {
  if (!p_.sessionId) throw InternalConsistencyError("the request has no session id (no PHPSESSID cookie)");
  return StateIdentity{status.characterName(), status.ascensionNumber(), status.daysThisRun(), *p_.sessionId};
}

StateIdentity CharacterStore::stateIdentity() const { return identityOf(p_.status.currentStatus()); }

namespace {

// The cause of a failure that the database file itself is at fault for:
// the engine's message, without the path that a failure to open it names;
// nothing for any other failure.
std::optional<std::string> databaseFault(std::exception_ptr failure, const std::string& fileName) {
  constexpr std::string_view kEngine = "SQLite error: ";
  try {
    std::rethrow_exception(failure);
  } catch (const TarnwickException& e) {
    if (e.kind() != TarnwickException::Kind::Internal || !e.text().starts_with(kEngine)) return std::nullopt;
    std::string cause = e.text().substr(kEngine.size());
    if (const size_t path = cause.rfind(": "); path != std::string::npos && cause.ends_with(fileName))
      cause.erase(path);
    return cause;
  } catch (...) {
    return std::nullopt;
  }
}

// The state database's file name; empty for a name that is unfit for one
// (the writer refuses that name itself, with its own failure).
std::string stateFileNameOrNothing(const std::string& characterName) {
  try {
    return stateDatabaseFileName(characterName);
  } catch (const TarnwickException&) {
    return "";
  }
}

}  // namespace

LoadedState CharacterStore::loadState() {
  const ApiInfo status = p_.status.currentStatus();
  const StateIdentity identity = identityOf(status);
  // The script states a reload drops. They close only after the lock below
  // is let go: their scripts' finalizers may change the state themselves.
  LuaInstanceMap droppedScriptStates;
  // Held across the read, so two loads of one session neither read twice
  // nor replace a pair that a change made in between.
  std::lock_guard lock(p_.session.characterStateLock);
  const std::string fileName = stateFileNameOrNothing(identity.characterName);
  if (const CharacterState held = p_.session.characterState.get(); held && held->first == identity) {
    checkStateFile(fileName, true);
    return held->second;
  }
  checkStateFile(fileName, false);

  LoadedState loaded;
  const auto read = [&] {
    p_.console.printLine("INFO: Loading local state from database...");
    try {
      Console& console = p_.console;
      loaded = awaitDb(queueWithReply<LoadedState>(p_.db,
                                                   [&console, identity, status](Database& db) {
                                                     return readLoadedState(console, db, identity, status);
                                                   }),
                       p_.dbWaitLimit);
    } catch (...) {
      p_.console.printLine("DEBUG loadState exception: " + failureText(std::current_exception()));
      if (p_.storage && !fileName.empty())
        if (const auto cause = databaseFault(std::current_exception(), fileName))
          p_.storage->unreadable(fileName, *cause);
      throw;
    }
    // A file gone from its folder still reads through the open connection.
    checkStateFile(fileName, true);
    if (p_.storage && !fileName.empty()) p_.storage->readable(fileName);
    droppedScriptStates = clear_lua_instance_cache(p_.session);
    p_.session.characterState.set(std::make_pair(identity, loaded));
  };
  if (p_.timed) p_.timed("read state from db", read);
  else read();
  return loaded;
}

void CharacterStore::checkStateFile(const std::string& fileName, bool opened) {
  if (!p_.fileProblem || fileName.empty()) return;
  const std::optional<std::string> problem = p_.fileProblem(fileName, opened);
  if (!problem) return;
  p_.session.characterState.set(std::nullopt);
  if (p_.storage) p_.storage->unreadable(fileName, *problem);
  throw InternalError("the state database " + fileName + " cannot be used: " + *problem);
}

void CharacterStore::storeLoadedState() {
  Slot<bool> done;
  {
    // Queued under the lock, so no change of the held sets can queue its
    // own table write between this snapshot and the transaction.
    std::lock_guard lock(p_.session.characterStateLock);
    const CharacterState held = p_.session.characterState.get();
    if (!held) throw InternalConsistencyError("storing the loaded state with none loaded");
    const auto& [identity, state] = *held;
    const std::vector<std::pair<std::string, StateSet>> tables = {
        {stateTableName("character", identity), state.character},
        {stateTableName("ascension", identity), state.ascension},
        {stateTableName("day", identity), state.day},
    };
    Console& console = p_.console;
    done = queueWithReply<bool>(p_.db, [&console, tables](Database& db) {
      replaceStateTables(console, db, tables);
      console.printLine("INFO: stored loaded settings in database.");
      return true;
    });
  }
  awaitDb(done, p_.dbWaitLimit);
}

std::optional<std::string> CharacterStore::getStateValue(const std::string& set, const std::string& name) const {
  const auto mapped = mapFightSet(set, name);
  return requireState().read([&](const CharacterState& held) -> std::optional<std::string> {
    if (!held) throw noLoadedState();
    const StateSet& values = setOf(held->second, mapped.first);
    const auto found = values.find(mapped.second);
    if (found == values.end()) return std::nullopt;
    return found->second;
  });
}

void CharacterStore::setStateValue(const std::string& set, const std::string& name, const std::string& value) {
  if (value.empty()) deleteStateValue(set, name);
  else insertStateValue(set, name, value);
}

void CharacterStore::insertStateValue(const std::string& set, const std::string& name, const std::string& value) {
  changeVariable(set, name, value);
}

void CharacterStore::deleteStateValue(const std::string& set, const std::string& name) {
  changeVariable(set, name, std::nullopt);
}

void CharacterStore::changeVariable(const std::string& set, const std::string& name,
                                    const std::optional<std::string>& value) {
  const auto [mappedSet, mappedName] = mapFightSet(set, name);
  Cell<CharacterState>& cell = requireState();
  {
    std::lock_guard lock(p_.session.characterStateLock);
    auto held = heldPair(cell);
    SharedStateSet& values = setOf(held.second, mappedSet);
    if (value) values.insert_or_assign(mappedName, *value);
    else values.erase(mappedName);
    const StateIdentity identity = held.first;
    cell.set(std::move(held));
    if (mappedSet != "request") {
      const std::string table = stateTableName(mappedSet, identity);
      Console& console = p_.console;
      p_.db.queue(BatchedWrite{[&console, table, name = mappedName, value](Database& db) {
        if (value) writeStateVariable(console, db, table, name, *value);
        else deleteStateVariable(console, db, table, name);
      }});
    }
  }
  writeStateValue(mappedSet, mappedName);
}

void CharacterStore::writeStateValue(const std::string& set, const std::string& name) {
  std::exception_ptr storeFailure;
  if (isMirroredSet(set)) {
    try {
      storeSettingsOnServer("wrote " + set + "/" + name);
    } catch (...) {
      storeFailure = std::current_exception();
    }
  }
  // The stamp is written even when the store failed: the local change is
  // newer than the server's copy, and the next login must know it.
  try {
    stampChange();
  } catch (...) {
    if (storeFailure) std::rethrow_exception(storeFailure);
    throw;
  }
  if (storeFailure) std::rethrow_exception(storeFailure);
}

void CharacterStore::stampChange() {
  const std::string turns = std::to_string(p_.status.currentStatus().turnsPlayed());
  Console& console = p_.console;
  p_.db.queue(BatchedWrite{[&console, turns](Database& db) {
    writeStateVariable(console, db, std::string(kCharacterTable), std::string(kLastChangeStamp), turns);
  }});
}

void CharacterStore::resetFightState() {
  const std::vector<std::string> fightNames = requireState().read([](const CharacterState& held) {
    if (!held) throw noLoadedState();
    std::vector<std::string> names;
    for (const auto& [name, value] : held->second.day) {
      if (isFightVariable(name)) names.push_back(name);
    }
    return names;
  });
  for (const std::string& name : fightNames) deleteStateValue("day", name);
}

}  // namespace tarnwick
