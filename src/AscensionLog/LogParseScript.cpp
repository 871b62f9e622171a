/*
 * Runs the log-parsing Lua script over a page-load database and turns its last result into JSON
 * text. The script reaches the database through the functions registered in run_parselog_code: it
 * gets the row numbers from get_log_lines, then asks for single columns or parameters by row.
 * Those functions share one ParseRun, where set_log_info leaves the owner of the log. Load errors,
 * call errors and results without a JSON form come back as a LogParseResult with a failure
 * message, along with any owner reported before the failure.
 */
#include "AscensionLog/LogParseScript.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "Lua/JsonXml.h"
#include "Lua/ScriptCall.h"
#include "Util/Database.h"
#include "Util/Form.h"
#include "Util/Md5.h"
#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

// One fixed statement per column of pageloads: the column's value when it
// is text, else NULL, for the row whose idx is bound.
struct ColumnStatement {
  std::string_view column;
  std::string_view sql;
};

// The column name is spliced in at compile time, because SQL cannot bind a column name as a
// parameter. A script's column name is only compared with the table, never put into a statement.
#define TARNWICK_COLUMN_STATEMENT(c)                                                       \
  ColumnStatement {                                                                        \
    #c, "SELECT CASE WHEN typeof(" #c ") = 'text' THEN " #c " END FROM pageloads WHERE idx = " \
        "CAST(? AS INTEGER);"                                                              \
  }

constexpr std::array<ColumnStatement, 11> kColumnStatements = {
    TARNWICK_COLUMN_STATEMENT(idx),          TARNWICK_COLUMN_STATEMENT(time),
    TARNWICK_COLUMN_STATEMENT(statusbefore), TARNWICK_COLUMN_STATEMENT(statusafter),
    TARNWICK_COLUMN_STATEMENT(statebefore),  TARNWICK_COLUMN_STATEMENT(stateafter),
    TARNWICK_COLUMN_STATEMENT(sessionid),    TARNWICK_COLUMN_STATEMENT(requestedurl),
    TARNWICK_COLUMN_STATEMENT(parameters),   TARNWICK_COLUMN_STATEMENT(retrievedurl),
    TARNWICK_COLUMN_STATEMENT(pagetext),
};

#undef TARNWICK_COLUMN_STATEMENT

constexpr std::string_view kLogLinesStatement = "SELECT idx FROM pageloads ORDER BY idx;";
constexpr std::string_view kAllParamsStatement =
    "SELECT CASE WHEN typeof(requestedurl) = 'text' THEN requestedurl END, "
    "CASE WHEN typeof(retrievedurl) = 'text' THEN retrievedurl END, "
    "CASE WHEN typeof(parameters) = 'text' THEN parameters END FROM pageloads WHERE idx = CAST(? AS INTEGER);";

// What the script's functions share during one run.
struct ParseRun {
  Console& console;
  Database& db;
  // Empty until the script calls set_log_info; a later call replaces the earlier value.
  std::optional<LogInfo> logInfo;
};

const ColumnStatement& columnStatement(const std::string& column) {
  for (const ColumnStatement& statement : kColumnStatements)
    if (statement.column == column) return statement;
  throw InternalError("get_line_text: no such column: " + quoteText(column));
}

// The row number is bound as text, which is why the statements cast their parameter back to
// INTEGER.
std::string rowParam(lua_State* L) { return std::to_string(fetch_param<lua_Integer>(L, 1)); }

// Gives a Lua array counted from 1 whose values are the idx numbers: rows 5 and 9 give {5, 9}.
// Scripts must pass the values, not the positions, to the other functions.
int getLogLines(ParseRun& run, lua_State* L) {
  const std::vector<DbRow> rows = query_db(run.console, run.db, kLogLinesStatement);
  LM::newtable(L);
  lua_Integer i = 0;
  for (const DbRow& row : rows) {
    if (row.size() != 1 || !row[0]) throw InternalConsistencyError("a page-load row without idx");
    LM::pushinteger(L, ++i);
    LM::pushinteger(L, static_cast<lua_Integer>(read_e<int64_t>(*row[0])));
    // The table lies below the key and the value, hence -3; settable pops both and leaves the
    // table on top for the next round.
    LM::settable(L, -3);
  }
  return 1;
}

int getLineText(ParseRun& run, lua_State* L) {
  const std::string row = rowParam(L);
  const ColumnStatement& statement = columnStatement(fetch_param<std::string>(L, 2));
  const std::vector<DbRow> rows = query_db(run.console, run.db, statement.sql, {row});
  // Returning 0 gives the script no value. This covers a missing row as well as a column that is
  // NULL or not text, while an unknown column name has already thrown.
  if (rows.empty() || !rows[0][0]) return 0;
  LM::pushbytestring(L, *rows[0][0]);
  return 1;
}

// The query parameters of a stored URL (none without a query part).
void appendUrlParams(FormParams& params, const std::optional<std::string>& url, const char* column,
                     const std::string& row) {
  if (!url) throw InternalConsistencyError("row " + row + " of the page-load log has no " + column + " text");
  const std::optional<Uri> uri = parseUriReference(*url);
  if (!uri) throw InternalConsistencyError("the " + std::string(column) + " of row " + row + " is not a URI reference");
  if (std::optional<FormParams> query = get_uri_params(*uri)) params.insert(params.end(), query->begin(), query->end());
}

// Joins the parameters of the requested URL, the retrieved URL and the stored list, in that order,
// with repeated names kept in params. A missing row gives no value, but a row lacking either URL
// text is an error.
int getLineAllparams(ParseRun& run, lua_State* L) {
  const std::string row = rowParam(L);
  const std::vector<DbRow> rows = query_db(run.console, run.db, kAllParamsStatement, {row});
  if (rows.empty()) return 0;
  const DbRow& values = rows[0];
  FormParams params;
  appendUrlParams(params, values[0], "requestedurl", row);
  appendUrlParams(params, values[1], "retrievedurl", row);
  // Unlike the URLs, the stored parameters are optional: NULL or text that does not read as a list
  // of pairs adds nothing.
  if (values[2]) {
    if (auto stored = read_or_nothing<std::vector<std::pair<std::string, std::string>>>(*values[2]))
      params.insert(params.end(), stored->begin(), stored->end());
  }
  LM::newtable(L);
  fill_table_from_pairs<std::string, std::string>(L, params);
  return 1;
}

// The four arguments are read before run.logInfo is touched, so a call that fails on one of them
// leaves an earlier report in place. Only the MD5 of the fourth is kept.
int setLogInfo(ParseRun& run, lua_State* L) {
  LogInfo info{fetch_param<lua_Integer>(L, 1), fetch_param<std::string>(L, 2), fetch_param<lua_Integer>(L, 3),
               md5_hex(fetch_param<std::string>(L, 4))};
  run.logInfo = std::move(info);
  return 0;
}

// Needs no ParseRun, so it is registered without bound. Text that is no URI reference gives no
// value.
int getUrlPath(lua_State* L) {
  const std::optional<Uri> uri = parseUriReference(fetch_param<std::string>(L, 1));
  if (!uri) return 0;
  LM::pushbytestring(L, uri->path);
  return 1;
}

// The returned function refers to run, which must outlive the script run; run_parselog_code keeps
// both as locals and declares run first.
GuardedFunction bound(ParseRun& run, const char* name, int (*routine)(ParseRun&, lua_State*)) {
  return {name, [&run, routine](lua_State* L) { return routine(run, L); }};
}

// Console lines and result of a run that failed.
LogParseResult failed(Console& console, ParseRun& run, const std::string& message) {
  // Moves the owner out of run, so this must be the last use of run.logInfo.
  console.printLine("lualog error: " + message);
  return LogParseResult{"", std::move(run.logInfo), message};
}

}  // namespace

LogParseResult run_parselog_code(Console& console, Database& db, std::string_view scriptBytes) {
  ParseRun run{console, db, std::nullopt};
  const std::vector<GuardedFunction> functions{
      {"json_to_table", json_to_table_routine},
      bound(run, "get_log_lines", getLogLines),
      bound(run, "get_line_text", getLineText),
      bound(run, "get_line_allparams", getLineAllparams),
      bound(run, "set_log_info", setLogInfo),
      {"get_url_path", getUrlPath},
  };
  // The parsed log, or why the chunk's last result has none.
  std::string json;
  std::optional<std::string> resultProblem;
  OneOffRun outcome;
  try {
    // The callback gets the index range of the chunk's results; last below first means there were
    // none. Problems are noted in resultProblem and handled after the run.
    outcome = run_script_once(console, scriptBytes, functions, [&](lua_State* L, int first, int last) {
      if (last < first) {
        resultProblem = "parselog.lua returned no value";
        return;
      }
      // Caught here so that a failed conversion does not leave the callback as an exception, and
      // is reported apart from errors of the script itself.
      try {
        json = luaToJsonText(L);
      } catch (...) {
        resultProblem = "the parsed log has no JSON form: " + failureText(std::current_exception());
      }
    });
  } catch (const LM::LuaUserError&) {
    // Only the error value can be unreadable here: the run failed.
    console.printLine("lualog error!");
    return failed(console, run, "parselog.lua raised an error value that is not text");
  }
  // A nonzero loadStatus means the chunk did not compile and never ran, so the message and stack
  // top come from the load fields and there is no traceback to print.
  if (outcome.loadStatus != 0 || outcome.callStatus != 0) {
    const bool compiled = outcome.loadStatus == 0;
    console.printLine("lualog error!");
    console.printLine("lualog error, top = " + std::to_string(compiled ? outcome.callTop : outcome.loadTop));
    LogParseResult result = failed(console, run, compiled ? outcome.errorText : outcome.loadMessage);
    if (compiled) console.printLine("traceback: " + outcome.traceback);
    return result;
  }
  // Looked at only after both statuses are zero, so an error of the script takes precedence over a
  // problem with its result.
  if (resultProblem) return failed(console, run, *resultProblem);
  console.printLine("json length: " + std::to_string(json.size()));
  return LogParseResult{std::move(json), std::move(run.logInfo), std::nullopt};
}

LogParseResult run_parselog_script(Console& console, Database& db, const std::string& workingDirectory) {
  // The path is joined as it stands, so workingDirectory must end in a slash unless it is empty.
  // The file is read before the run starts, so a read error goes to the caller rather than into
  // LogParseResult.
  return run_parselog_code(console, db, read_script_file(workingDirectory + "scripts/parselog.lua"));
}

}  // namespace tarnwick
