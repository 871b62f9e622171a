/*
 * Maps state sets to SQLite tables and reads, changes and replaces those tables. A set becomes a
 * table name through stateTableName, after mapFightSet has folded fight variables into the day
 * set, and that name goes to the read and write functions. Each of these creates its table first,
 * so a new day or ascension needs no setup. Replacing several tables runs in one transaction, so
 * all change or none do.
 */
#include "State/StateTables.h"

#include <sqlite3.h>

#include "Util/Database.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

std::string createStatement(const std::string& table) {
  // The primary key on name is what lets INSERT OR REPLACE overwrite a variable instead of adding
  // a second row.
  return "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}

// Table names are spliced into statements unquoted, so they must stay
// within the characters that need no quoting.
const std::string& checkedTableName(const std::string& table) {
  for (const char c : table) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-';
    if (!plain) throw InternalConsistencyError("state table name with a character that needs quoting: " + table);
  }
  return table;
}

}  // namespace

std::pair<std::string, std::string> mapFightSet(const std::string& set, const std::string& name) {
  // For example, ("fight", "round") becomes ("day", "fight.round"). isFightVariable looks for the
  // same prefix, so the two must change together.
  if (set == "fight") return {"day", "fight." + name};
  return {set, name};
}

bool isFightVariable(const std::string& name) { return name.starts_with("fight."); }

std::string stateTableName(const std::string& set, int64_t ascension, int64_t days,
                           const std::optional<std::string>& sessionId) {
  const std::string n = std::to_string(ascension);
  const std::string d = std::to_string(days);
  if (set == "ascension") return "ascension_" + n;
  if (set == "character") return std::string(kCharacterTable);
  if (set == "day") return "day_" + n + "_" + d;
  if (set == "session") {
    if (!sessionId) throw InternalConsistencyError("the session table needs a session id, and the request has none");
    // The session id is the one part that is neither a literal nor a printed number, hence the
    // check. Ascension 12, day 3 and id "ab9" give "session_12_3_ab9".
    return checkedTableName("session_" + n + "_" + d + "_" + *sessionId);
  }
  throw InternalError("Invalid state table type: " + set);
}

std::string stateTableName(const std::string& set, const StateIdentity& identity) {
  return stateTableName(set, identity.ascensionNumber, identity.daysThisRun, identity.sessionId);
}

StateSet readStateTable(Console& console, Database& db, const std::string& table) {
  exec_db(console, db, createStatement(table));
  StateSet set;
  for (const DbRow& row : query_db(console, db, "SELECT name, value FROM " + table + ";")) {
    if (row.size() != 2 || !row[0] || !row[1]) throw InternalError("Error loading state from database");
    set.insert_or_assign(*row[0], *row[1]);
  }
  return set;
}

void writeStateVariable(Console& console, Database& db, const std::string& table, const std::string& name,
                        const std::string& value) {
  exec_db(console, db, createStatement(table));
  // SQL cannot bind a table name, so that is spliced in; name and value are bound, so quotes in
  // them need no escaping.
  exec_db(console, db, "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);", {name, value});
}

void deleteStateVariable(Console& console, Database& db, const std::string& table, const std::string& name) {
  exec_db(console, db, createStatement(table));
  exec_db(console, db, "DELETE FROM " + table + " WHERE name = ?;", {name});
}

void inStateTransaction(Console& console, Database& db, const std::function<void()>& body) {
  // Outside the try, since a failed BEGIN has opened nothing to roll back. SQLite refuses a BEGIN
  // inside an open transaction, so body must not call this function again.
  exec_db(console, db, "BEGIN");
  try {
    body();
    exec_db(console, db, "COMMIT");
  } catch (...) {
    // SQLite may already have ended the transaction itself (some errors
    // roll back on their own); only an open one is rolled back here.
    if (sqlite3_get_autocommit(db.handle()) == 0) {
      try {
        exec_db(console, db, "ROLLBACK");
      } catch (...) {
        // Printed by exec_db; the original failure is the one to report.
      }
    }
    throw;
  }
}

void replaceStateTables(Console& console, Database& db, const std::vector<std::pair<std::string, StateSet>>& tables) {
  inStateTransaction(console, db, [&] {
    for (const auto& [table, set] : tables) {
      exec_db(console, db, createStatement(table));
      // Clearing first keeps names absent from the new set from lingering; an empty set leaves an
      // empty table. If a table is listed twice, the later set wins.
      exec_db(console, db, "DELETE FROM " + table + ";");
      for (const auto& [name, value] : set)
        exec_db(console, db, "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);", {name, value});
    }
  });
}

}  // namespace tarnwick
