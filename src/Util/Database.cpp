#include "Util/Database.h"

#include <sqlite3.h>

#include <system_error>

#include "Util/Clock.h"
#include "Util/Console.h"
#include "Util/Files.h"
#include "Util/Paths.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

[[noreturn]] void throwEngineError(sqlite3* db) {
  throw InternalError("SQLite error: " + std::string(db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// A failing statement: its result code is kept on the connection first.
[[noreturn]] void throwStatementError(Database& db) {
  db.noteFailure(sqlite3_extended_errcode(db.handle()));
  throwEngineError(db.handle());
}

// Whether the failure being handled is a statement's passing failure.
bool isPassingStatementFailure(Database& db) {
  try {
    throw;
  } catch (const TarnwickException&) {
    const int code = sqlite3_extended_errcode(db.handle());
    return code == db.lastFailure() && passingFailureCause(code).has_value();
  } catch (...) {
    return false;
  }
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

std::optional<std::string> columnText(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const int length = sqlite3_column_bytes(stmt, column);
      return text == nullptr ? std::string() : std::string(text, static_cast<size_t>(length));
    }
    default:  // REAL, BLOB
      throw InternalError("Unexpected database contents");
  }
}

// Prepares, binds and steps one statement; converts the rows when asked.
std::vector<DbRow> runStatement(Database& db, std::string_view sql, const DbParams& params, bool convertRows) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    throwStatementError(db);
  }
  const Statement stmt(raw);
  std::vector<DbRow> rows;
  if (!stmt) return rows;  // the text held no statement
  // The parameters outlive the statement, which is finalized before this
  // returns, so the engine reads them where they are instead of copying
  // them (a page-load row holds the whole page).
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    const int rc = params[i] ? sqlite3_bind_text64(stmt.get(), index, params[i]->data(), params[i]->size(),
                                                   SQLITE_STATIC, SQLITE_UTF8)
                             : sqlite3_bind_null(stmt.get(), index);
    if (rc != SQLITE_OK) throwStatementError(db);
  }
  while (true) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throwStatementError(db);
    if (!convertRows) continue;
    DbRow row;
    const int columns = sqlite3_column_count(stmt.get());
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(columnText(stmt.get(), c));
    rows.push_back(std::move(row));
  }
  return rows;
}

using RawConnection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// The failure of opening the file at path: the engine's message for the
// connection (which the caller closes after this), "out of memory" without
// one.
[[noreturn]] void throwOpenError(sqlite3* db, const std::string& path) {
  throw InternalError("SQLite error: " + std::string(db != nullptr ? sqlite3_errmsg(db) : "out of memory") + ": " +
                      path);
}

// A connection with the busy timeout; fails as the Database constructor.
RawConnection openRaw(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  RawConnection connection(db, sqlite3_close);
  if (rc != SQLITE_OK) throwOpenError(db, path);
  sqlite3_busy_timeout(db, kDatabaseBusyTimeoutMs);
  return connection;
}

std::vector<DbRow> reportingFailures(Console& console, Database& db, std::string_view sql, const DbParams& params,
                                     bool convertRows) {
  try {
    return runStatement(db, sql, params, convertRows);
  } catch (...) {
    // A failure that passes (a full disk) is reported by the file's writer,
    // once a minute while it lasts, not twice for every try.
    if (isPassingStatementFailure(db)) throw;
    console.printLine("db exception: " + failureText(std::current_exception()));
    console.printLine("  for query: " + std::string(sql));
    throw;
  }
}

// Whether the connection's last failure says the file is damaged.
bool lastFailureIsDamage(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// Runs the statements on the connection until one fails: its result code.
int runAll(sqlite3* db, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// The engine's message when the file at path is damaged: it does not read
// as a database, or its schema, or the last row of one of its tables (where
// the next row goes) is malformed. Nothing for a missing file, a sound one
// or any other failure (those show when the file is opened for use).
std::optional<std::string> damageOf(const std::string& path, const std::vector<std::string_view>& schema) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  const RawConnection db(raw, sqlite3_close);
  if (opened != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(raw, kDatabaseBusyTimeoutMs);
  // A damaged file is kept whole, with its write-ahead log, which this
  // connection would otherwise remove when it closes.
  int keepWal = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &keepWal);
  std::vector<std::string> statements{"PRAGMA journal_mode=WAL;"};
  statements.insert(statements.end(), schema.begin(), schema.end());
  int rc = runAll(raw, statements);
  if (rc == SQLITE_OK) {
    std::vector<std::string> lastRows;
    const auto addTable = [](void* out, int, char** values, char**) {
      static_cast<std::vector<std::string>*>(out)->push_back("SELECT max(rowid) FROM \"" +
                                                              std::string(values[0]) + "\";");
      return 0;
    };
    rc = sqlite3_exec(raw, "SELECT replace(name, '\"', '\"\"') FROM sqlite_master WHERE type = 'table';",
                      addTable, &lastRows, nullptr);
    if (rc == SQLITE_OK) rc = runAll(raw, lastRows);
  }
  if (rc == SQLITE_OK || !lastFailureIsDamage(raw)) return std::nullopt;
  return std::string(sqlite3_errmsg(raw));
}

}  // namespace

void Database::swap(Database& other) noexcept {
  std::swap(db_, other.db_);
  std::swap(path_, other.path_);
}

Database::Database(const std::string& path, Access access) : path_(path) {
  const bool readOnly = access == Access::ReadOnly;
  // A file made here is the player's alone; SQLite gives its side files
  // the mode of the database file. When it cannot be made, SQLite's own
  // open below reports why.
  if (!readOnly && path != ":memory:" && !path.empty()) {
    try {
      createPrivateFile(path);
    } catch (const std::system_error&) {
    }
  }
  // The timeout comes first (openRaw), so that switching to WAL waits for
  // another connection's lock too. The pragma answers with the mode now in
  // force, which stays the old one where WAL is not possible; that is no
  // failure.
  RawConnection connection =
      openRaw(path, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!readOnly && sqlite3_exec(connection.get(), "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK)
    throwOpenError(connection.get(), path);
  db_ = connection.release();
}

Database::~Database() { sqlite3_close(db_); }

void copy_db_snapshot(const std::string& sourcePath, const std::string& targetPath) {
  // The source is opened for writing but only read: such a connection, when
  // it is the last one to close, removes the write-ahead log and its index
  // beside the file, which a read-only one leaves (and they would keep the
  // log from ever being compressed).
  const RawConnection source = openRaw(sourcePath, SQLITE_OPEN_READWRITE);
  const RawConnection target = openRaw(targetPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
  if (backup == nullptr) throwEngineError(target.get());
  // One step copies every page under one read of the source: a snapshot.
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK) throwEngineError(target.get());
  // The copy carries the source's WAL mode; a reader of the copy would then
  // make side files beside it.
  if (sqlite3_exec(target.get(), "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr) != SQLITE_OK)
    throwEngineError(target.get());
}

size_t heldRowBytes(const std::function<void(Database&)>& action) {
  const auto* insert = action.target<RowInsert>();
  if (insert == nullptr) return 0;
  size_t bytes = sizeof(RowInsert);
  for (const DbParam& param : insert->params) bytes += sizeof(DbParam) + (param ? param->size() : 0);
  if (insert->late) bytes += insert->late->printedBytes();
  return bytes;
}

namespace {

void runBare(Database& db, const char* sql) {
  if (sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) throwStatementError(db);
}

}  // namespace

void WriterBatching<Database>::begin(Database& db) { runBare(db, "BEGIN IMMEDIATE;"); }

void WriterBatching<Database>::commit(Database& db) { runBare(db, "COMMIT;"); }

void WriterBatching<Database>::rollback(Database& db) noexcept {
  if (sqlite3_get_autocommit(db.handle()) == 0) sqlite3_exec(db.handle(), "ROLLBACK;", nullptr, nullptr, nullptr);
}

bool WriterBatching<Database>::intact(const Database& db) { return sqlite3_get_autocommit(db.handle()) == 0; }

std::optional<std::string> passingFailureCause(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
      return std::string(sqlite3_errstr(code));
    default:
      return std::nullopt;
  }
}

std::unique_ptr<Database> open_db_file(const Settings& settings, std::string_view kind, std::string_view fileName) {
  return std::make_unique<Database>(get_file_path(settings, kind, fileName));
}

std::unique_ptr<Database> open_log_db_file(Console& console, Clock& clock, const Settings& settings,
                                           std::string_view kind, std::string_view fileName,
                                           const std::vector<std::string_view>& schema) {
  const std::string path = get_file_path(settings, kind, fileName);
  if (const std::optional<std::string> damage = damageOf(path, schema)) {
    const std::string aside = moveDamagedAside(path, clock.now(), {"-wal", "-shm", "-journal"});
    console.printLine("ERROR: the database " + path + " is damaged (" + *damage + "); it was moved aside to " +
                      aside + " and a new one was started.");
  }
  std::unique_ptr<Database> db = std::make_unique<Database>(path);
  for (const std::string_view statement : schema) exec_db(console, *db, statement);
  return db;
}

std::vector<DbRow> query_db(Console& console, Database& db, std::string_view sql, const DbParams& params) {
  return reportingFailures(console, db, sql, params, true);
}

void exec_db(Console& console, Database& db, std::string_view sql, const DbParams& params) {
  reportingFailures(console, db, sql, params, false);
}

}  // namespace tarnwick
