// The host of scripts/parselog.lua, which turns one page-load database (an
// ascension log) into a parsed log. Each run gets a fresh Lua state with
// the standard libraries and six functions (wrapped, not timed):
//   json_to_table(text)           the Lua form of the JSON text
//   get_log_lines()               the list of every row's idx, ascending
//   get_line_text(n, column)      row n's text in that column, or nil (no
//                                 such row, or no text there; always nil
//                                 for "idx"); a column that is not exactly
//                                 one of the eleven of pageloads fails
//   get_line_allparams(n)         a table name -> value of the query
//                                 parameters of row n's requested URL, then
//                                 of its final URL, then of its stored
//                                 parameter list (a later pair wins); nil
//                                 when there is no such row
//   set_log_info(id, name, ascension, key source)
//                                 records the log's owner; the secret key
//                                 is md5_hex of the key source; the last
//                                 call counts
//   get_url_path(url)             the path of a URI reference, or nil
// The database is only read: each function runs one fixed statement with
// the row number bound as a parameter; no script text becomes SQL.
#pragma once

#include <string>
#include <string_view>

#include "AscensionLog/LogParse.h"
#include "Util/Console.h"

namespace tarnwick {

class Database;

// Runs the script's bytes once over the open database, on the calling
// thread; the state is closed on every path out. The chunk's last result is
// the parsed log: on success its compact JSON text is the result's json and
// "json length: " + its length in bytes is printed. A run that fails fills
// `failure` and leaves json empty, with the console lines:
//  - a script that does not compile: "lualog error!", "lualog error, top = "
//    + the stack height, "lualog error: " + the compiler's message (the
//    failure);
//  - an error while running: the same three lines with the error text (the
//    failure), then "traceback: " + the traceback;
//  - an error value that is not text: "lualog error!", "lualog error: " +
//    a message saying so (the failure);
//  - no result, or a result with no JSON form: "lualog error: " + why (the
//    failure).
// logInfo is what set_log_info recorded last, also after a failure.
// Failures of the host itself (no memory) pass to the caller.
LogParseResult run_parselog_code(Console& console, Database& db, std::string_view scriptBytes);

// run_parselog_code with the bytes of workingDirectory +
// "scripts/parselog.lua"; a missing or unreadable script fails with the
// platform's error (std::system_error) before any Lua state exists.
LogParseResult run_parselog_script(Console& console, Database& db, const std::string& workingDirectory);

}  // namespace tarnwick
