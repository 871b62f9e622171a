// The page-load log: one row of the table pageloads per game page fetched
// and run through process-page.lua, in the character's page-load database
// of the current ascension. The session's page-load writer (SessionDataType)
// owns the database; this module defines the table, the record and the row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Records/Records.h"
#include "Records/StateTypes.h"
#include "Util/Clock.h"
#include "Util/Database.h"
#include "Util/Uri.h"

namespace tarnwick {

// The statement that creates the table (run by the page-load database's
// opener).
inline constexpr std::string_view kPageloadsTableStatement =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

inline constexpr std::string_view kPageloadsInsertStatement =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// One page load.
struct LogItem {
  LocalTime time;                       // when the fetch began, in the local zone
  ApiOutcome statusbefore;              // the status when the fetch began
  ApiOutcome statusafter;               // the status loaded with or after the fetch
  std::optional<LoadedState> statebefore;  // absent when not readable at the start
  std::optional<LoadedState> stateafter;   // after process-page.lua ran
  std::optional<std::string> sessionid;    // absent without a session cookie
  Uri requestedurl;
  std::optional<Params> parameters;  // absent for a request without body
  Uri retrievedurl;                  // where the answer finally came from
  std::string pagetext;
};

// The ten column values of the row, in the INSERT's order. A missing state
// snapshot fails with InternalError "Invalid state while logging"; a missing
// session id with InternalConsistencyError.
DbParams pageload_row(const LogItem& item);

// The printed form of a state snapshot: [("character",<map>),
// ("ascension",<map>),("day",<map>)].
std::string printed_state_snapshot(const LoadedState& state);

// The INSERT of the item's row as a database action, failing now as
// pageload_row fails. The row holds the two state snapshots (shared sets)
// until the writer runs it and prints them there, so a row waiting in line
// does not hold their printed text; the stored bytes are pageload_row's.
// An item moved in gives up its page to the row instead of copying it.
DbAction pageload_insert(Console& console, const LogItem& item);
DbAction pageload_insert(Console& console, LogItem&& item);

// Queues the INSERT of the item's row (pageload_insert) on the session's
// page-load database writer; returns as soon as it is queued. A failure
// queues nothing.
void print_log_msg(const RefType& ref, const LogItem& item);
void print_log_msg(const RefType& ref, LogItem&& item);

// The checks and the LogItem of log_page_result, without queueing it.
LogItem page_result_item(const RefType& ref, ApiOutcome statusbefore, LocalTime time,
                         std::optional<LoadedState> statebefore, Uri requestedurl, std::optional<Params> parameters,
                         Uri retrievedurl, std::string pagetext, ApiOutcome statusafter,
                         std::optional<LoadedState> stateafter);

// Logs one page: fails (after printing "State invalid while logging and
// trying to get session state") with InternalError "Invalid state while
// trying to read" when the request's character state is not readable, and
// with an internal consistency failure when the session holds no loaded
// state; otherwise builds the LogItem with the request's session id and
// hands it to print_log_msg. The arguments are in this order on purpose.
void log_page_result(const RefType& ref, ApiOutcome statusbefore, LocalTime time,
                     std::optional<LoadedState> statebefore, Uri requestedurl, std::optional<Params> parameters,
                     Uri retrievedurl, std::string pagetext, ApiOutcome statusafter,
                     std::optional<LoadedState> stateafter);

}  // namespace tarnwick
