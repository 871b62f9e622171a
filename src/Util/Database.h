// SQLite access: the open database handle and the two routines through
// which every statement of the logs and the state store passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace tarnwick {

class Clock;
class Console;
class Settings;

// How long a statement waits for another connection's lock on the same
// file before it fails with "database is locked".
inline constexpr int kDatabaseBusyTimeoutMs = 30000;

// An open SQLite database; closed when destroyed. A connection is used by
// one thread at a time (the file's writer thread), but a file may have more
// than one connection: the log parser reads page-load databases while the
// proxy writes them, and two sessions of one character each write its state
// database. So every connection waits for another's lock (busy timeout
// kDatabaseBusyTimeoutMs) instead of failing at once, and every file is in
// WAL mode, where readers and the writer do not block each other.
class Database {
 public:
  enum class Access { ReadWrite, ReadOnly };

  // Opens the file for reading and writing, creating it when missing, sets
  // the busy timeout and switches the file to WAL mode (a file system
  // without WAL support keeps its journal mode). ReadOnly opens an existing
  // file for reading only, with the busy timeout, leaving its journal mode
  // as it is; every statement that would change it fails. Fails with
  // InternalError("SQLite error: " + the engine's message + ": " + path).
  explicit Database(const std::string& path, Access access = Access::ReadWrite);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Exchanges the two connections (and paths): how a writer thread that
  // started without its file takes the file up once it can be opened.
  void swap(Database& other) noexcept;

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

  // The engine's extended result code of the last statement that failed on
  // this connection since clearFailure() (0 when none did): what a writer
  // looks at to tell a passing failure from a faulty statement.
  int lastFailure() const { return lastFailure_; }
  void noteFailure(int code) { lastFailure_ = code; }
  void clearFailure() { lastFailure_ = 0; }

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
  int lastFailure_ = 0;
};

// The cause of a failure that goes away when the file can be written again
// (a full disk, an I/O error, a lock held past the busy timeout, a file that
// cannot be opened or is read-only), in the engine's words; nothing for
// any other result code (a faulty statement, a broken constraint).
std::optional<std::string> passingFailureCause(int code);

// A statement parameter: present text is bound as TEXT (its bytes, with
// their length, so NUL bytes survive), absent as NULL.
using DbParam = std::optional<std::string>;
using DbParams = std::vector<DbParam>;
// One result row: one optional text per column (NULL -> absent).
using DbRow = std::vector<std::optional<std::string>>;

// Writes a consistent copy of the database at sourcePath into targetPath (a
// new or empty file): everything its connections have committed, also what
// still stands in its write-ahead log, which a copy of the file's bytes
// would miss. Nothing is written to the source; when no other connection
// has it open, its write-ahead log is folded into it and removed, as SQLite
// does when its last connection closes. The copy is in rollback-journal
// mode, so that reading it makes no side files. Fails with
// InternalError("SQLite error: ...") when either file cannot be opened or
// the source is no database.
void copy_db_snapshot(const std::string& sourcePath, const std::string& targetPath);

// The database file of a directory kind below the base directory, created
// with its directory when missing. Prints nothing.
std::unique_ptr<Database> open_db_file(const Settings& settings, std::string_view kind, std::string_view fileName);

// The database file of a log (the chat log, a page-load log): open_db_file,
// then the schema statements run with exec_db. A log must never block play,
// so a file that SQLite finds damaged (it is no database, or it is
// malformed in its schema or where the next row of a table goes) is moved
// aside together with its "-wal", "-shm" and "-journal" files, under its
// name + ".damaged-" + the UTC time as YYYYMMDD-HHMMSS (and "-2", "-3" ...
// when that name is taken), one line "ERROR: the database " + path + " is
// damaged (" + the engine's message + "); it was moved aside to " + aside
// + " and a new one was started." is printed, and a new file is made in
// its place. The damaged file is kept, never deleted. Other failures (a
// file that cannot be created or opened) pass on as open_db_file's.
std::unique_ptr<Database> open_log_db_file(Console& console, Clock& clock, const Settings& settings,
                                           std::string_view kind, std::string_view fileName,
                                           const std::vector<std::string_view>& schema);

// Runs one statement and returns its rows in order. INTEGER columns give
// their decimal text, TEXT its bytes, NULL absent; REAL and BLOB fail with
// InternalError "Unexpected database contents". Engine failures are
// InternalError("SQLite error: " + message). On any failure the console
// gets "db exception: " + the failure text and "  for query: " + sql, then
// the failure is rethrown; a passing failure of the engine (see
// passingFailureCause) is rethrown without the two lines, since the file's
// writer reports it, once a minute while it lasts.
std::vector<DbRow> query_db(Console& console, Database& db, std::string_view sql, const DbParams& params = {});

// Like query_db, for the statement's effect: rows are stepped over without
// being converted, so REAL and BLOB columns do not fail here.
void exec_db(Console& console, Database& db, std::string_view sql, const DbParams& params = {});

// One log row's INSERT as a writer action (exec_db of the statement with the
// row): a writer that holds rows while its file cannot be written knows
// these apart from other actions and weighs them.
//
// Columns that are large once printed but cheap to hold unprinted (shared,
// never changed values) can be left to LateColumns: they are printed into
// the row's parameters on the writer thread, when the row is first run, so
// a row that waits in line holds the values instead of their text.
class LateColumns {
 public:
  virtual ~LateColumns() = default;
  // Puts the printed columns into their places among the parameters.
  virtual void print(DbParams& params) const = 0;
  // About the bytes the printed columns will take, to weigh a held row.
  virtual size_t printedBytes() const = 0;
};

struct RowInsert {
  RowInsert() = default;
  RowInsert(Console* console, std::string_view sql, DbParams params, std::shared_ptr<const LateColumns> late = nullptr)
      : console(console), sql(sql), params(std::move(params)), late(std::move(late)) {}

  Console* console = nullptr;
  std::string_view sql;  // a statement text that lives as long as the program
  DbParams params;
  std::shared_ptr<const LateColumns> late;  // printed into params, then let go

  void operator()(Database& db) {
    if (late) {
      late->print(params);
      late.reset();
    }
    exec_db(*console, db, sql, params);
  }
};

// The bytes a writer action holds when it is a RowInsert; 0 for any other.
size_t heldRowBytes(const std::function<void(Database&)>& action);

// A writer action of statements that neither open nor end a transaction
// (a state variable's write or delete, a stamp), so that it may run inside
// the writer's batch as a log row does. Unlike a row it is never dropped
// while its file cannot be written.
struct BatchedWrite {
  std::function<void(Database&)> write;
  void operator()(Database& db) const { write(db); }
};

template <typename Resource>
struct WriterBatching;  // Util/Sync.h

// The writer thread of a database file runs the log rows (RowInsert) and
// batched writes (BatchedWrite) that wait first in line in one
// transaction: a burst of them costs one commit, and one sync of the disk,
// instead of one each. Every other action runs alone and outside any
// transaction, since it may open one of its own. After a batch the thread
// rests 10 ms, so that one batch gathers the writes of several pages.
template <>
struct WriterBatching<Database> {
  static constexpr bool enabled = true;
  static constexpr size_t limit = 1000;
  static constexpr std::chrono::milliseconds rest{10};
  static bool joins(const std::function<void(Database&)>& action) {
    return action.target<RowInsert>() != nullptr || action.target<BatchedWrite>() != nullptr;
  }
  // "BEGIN IMMEDIATE" and "COMMIT": fail as a statement fails (the result
  // code kept on the connection), printing nothing.
  static void begin(Database& db);
  static void commit(Database& db);
  // Undoes the open transaction, if any.
  static void rollback(Database& db) noexcept;
  // Whether the transaction is still open: a failing statement may have
  // made the engine undo all of it.
  static bool intact(const Database& db);
};

}  // namespace tarnwick
