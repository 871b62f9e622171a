// The state database: which table holds which set, and the statements that
// read and write those tables. Every function here runs on the state
// database's writer thread (it takes the open database); every statement
// passes through query_db / exec_db, which print a failing statement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Records/StateTypes.h"

namespace tarnwick {

class Console;
class Database;

// The character set's table: one for the character's whole life.
inline constexpr std::string_view kCharacterTable = "character";

// The variable of the character table that holds the character's turns
// played at the last change of any state variable.
inline constexpr std::string_view kLastChangeStamp = "turnsplayed last state change";

// ("fight", n) -> ("day", "fight." + n); every other pair unchanged.
std::pair<std::string, std::string> mapFightSet(const std::string& set, const std::string& name);

// Whether a day variable is a fight variable (its name begins with
// "fight.", case-sensitive).
bool isFightVariable(const std::string& name);

// The table of a set: "ascension_<n>", "character", "day_<n>_<d>" or
// "session_<n>_<d>_<session id>", numbers in plain decimal. The session id
// is looked at only for "session" (absent there: InternalConsistencyError).
// Any other set name, "request" and "fight" among them, fails with
// InternalError "Invalid state table type: " + set.
std::string stateTableName(const std::string& set, int64_t ascension, int64_t days,
                           const std::optional<std::string>& sessionId);
// The table of a set for a loaded identity.
std::string stateTableName(const std::string& set, const StateIdentity& identity);

// Creates the table when missing, then reads its rows as variables. A row
// that is not exactly two present values fails with InternalError
// "Error loading state from database".
StateSet readStateTable(Console& console, Database& db, const std::string& table);
// Creates the table when missing, then writes (INSERT OR REPLACE) or deletes
// one variable.
void writeStateVariable(Console& console, Database& db, const std::string& table, const std::string& name,
                        const std::string& value);
void deleteStateVariable(Console& console, Database& db, const std::string& table, const std::string& name);

// Runs the statements of `body` between "BEGIN" and "COMMIT". When anything
// fails (COMMIT included) the open transaction is rolled back before the
// failure passes on, so the connection never stays inside a dead
// transaction and a later write is committed as usual.
void inStateTransaction(Console& console, Database& db, const std::function<void()>& body);

// In one transaction: for each (table, set) in turn, creates the table when
// missing, clears it and inserts the set's variables in name order.
void replaceStateTables(Console& console, Database& db, const std::vector<std::pair<std::string, StateSet>>& tables);

}  // namespace tarnwick
