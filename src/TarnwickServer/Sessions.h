// Game-server sessions and the character's database files.
//
// A session is what the proxy keeps per logged-in browser (ServerSessionType
// of Records/Records.h): a request worker toward the game server for page
// requests and one for chat and icon requests, the end times of their last
// requests, and the mutable session data. Sessions are found by their key
// (the session id of the browser's cookie and the game server's
// identification) in the session cache. A worker thread ends after a while
// without requests and starts again with the next one; the cache forgets a
// session once it has ended (its logout was forwarded), has had no request
// for a day, or is the one idle longest when a new one would pass the
// cache's bound; a later request with that cookie makes a fresh one, which
// reads its state back as any new session does.
//
// Each page-load and state database file is opened on its first action and
// gets one writer thread, which runs the actions queued for that file one
// at a time in queue order; the file stays open while its DatabaseFiles
// lives (in production: until the process ends).
#pragma once

#include <chrono>
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Brelm/Api.h"
#include "Brelm/HttpLowlevel/Workers.h"
#include "proxy/Dispatcher.h"
#include "Records/Records.h"
#include "Util/Database.h"
#include "Util/Sync.h"

namespace tarnwick {

// Queues an action on the database file of that name (a plain file name,
// no directory); returns as soon as it is queued. Fails, queueing nothing,
// when the file cannot be opened.
using DbFileWriter = std::function<void(const std::string& fileName, DbAction action)>;

// The open database files of one kind (openLogDatabases or
// openStateDatabases), each with its writer thread.
class DatabaseFiles {
 public:
  enum class Kind {
    PageLoad,  // "sqlite3 log" (logs/raw/), table pageloads, "tws:dblogchan"
    State,     // "state" (state/), no table, "tws:dbstatechan"
  };

  // Writes that fail for a passing cause are kept and tried again (see
  // databaseWriteRetry; page-load rows may be dropped past the limit, state
  // writes never), the file shown in the status meanwhile.
  DatabaseFiles(Kind kind, const Services& services, std::shared_ptr<StorageStatus> status);
  DatabaseFiles(const DatabaseFiles&) = delete;
  DatabaseFiles& operator=(const DatabaseFiles&) = delete;
  // Runs what is queued for every file, then stops the writer threads.
  ~DatabaseFiles();

  // logDbFileWriter / stateDbFileWriter. On the first action for a name,
  // under the map's lock: prints "opening log db: " or "opening state db: "
  // + name, opens the file below the base directory (the name must be one
  // plain path component), creates the page-load table, and starts the
  // file's writer thread; a damaged page-load database is moved aside and
  // a new one started (open_log_db_file). A failure to open passes to the
  // caller, and the next call tries again. The action is queued after the
  // lock is released.
  // An action that fails on the writer thread prints "WARNING: " + label +
  // " exception: " + its failure and the thread goes on with the next one.
  void write(const std::string& fileName, DbAction action);

 private:
  WriterThread<Database>& openLocked(const std::string& fileName);

  const Kind kind_;
  const Services services_;
  const std::shared_ptr<StorageStatus> status_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<WriterThread<Database>>> open_;
};

// write() as a function value. It does not keep the files alive: their
// owner (the server) stops their writer threads from its own thread, never
// from a writer thread that happens to drop the last reference. Used after
// the files are gone, it fails with InternalError and queues nothing.
DbFileWriter databaseFileWriter(std::weak_ptr<DatabaseFiles> files);

// The character's database file names. The character name must be usable
// as part of a file name (not "." or "..", no "/" or NUL byte), else
// InternalError "Character name unfit for a file name: " + the quoted name.
// logDatabaseName: name + "-" + ascension number + ".ascension-log.sqlite3".
std::string logDatabaseName(const ApiInfo& info);
// stateDatabaseName: "character-" + name + ".state.sqlite3" (stateDatabaseFileName).
std::string stateDatabaseName(const ApiInfo& info);

// A session's database writer (logDbWriter or stateDbWriter): at every call
// it derives the file name from the session's latest API status (so a new
// ascension or another character goes to its own file) and hands the action
// to the file writer. Without any API status loaded it fails with
// InternalConsistencyError and queues nothing.
SessionDbWriter sessionDbWriter(DbFileWriter files, std::string (*fileName)(const ApiInfo&));

// A new session: makes the page worker's queue, then the chat worker's
// (each worker thread starts with its first request and ends after
// workerIdleLimit without one), and fills the session data with empty
// cells, both last-request times with one clock reading, and the two
// session database writers over the file writers.
ServerSessionType makeServerSession(const DbFileWriter& logFiles, const DbFileWriter& stateFiles, Console& console,
                                    Clock& clock, std::chrono::milliseconds workerIdleLimit = kWorkerIdleLimit);

// How long the parts of a session stay without requests.
struct SessionLimits {
  // A worker thread ends after this long without a request of its class.
  std::chrono::milliseconds workerIdleLimit = kWorkerIdleLimit;
  // The cache forgets a session after this long (by the clock) without a
  // request.
  std::chrono::seconds sessionIdleLimit = std::chrono::hours(24);
  // The most sessions the cache keeps: a new one past it makes the cache
  // forget the session idle longest first, so that cookies cycled by
  // another local process cannot grow the proxy without bound.
  size_t maxSessions = 1000;
};

// What the session cache is keyed by: the session id of the browser's
// cookie (absent without a recognisable session cookie) and the game
// server's identification.
struct SessionKey {
  std::optional<std::string> sessionId;
  std::string serverIdentification;
  auto operator<=>(const SessionKey&) const = default;
};

// The key of a request: serverIdentification is "proxy://" +
// TARNWICK_USE_PROXY_SERVER + "/" when that is set (read at every call),
// else the game server's base URL text.
SessionKey sessionKeyFor(const Settings& settings, const std::optional<std::string>& cookie,
                         const std::string& baseUrlText);

// The session cache: one session per key, made on first use, forgotten
// when it has ended or has been idle for the session limit.
class SessionCache {
 public:
  SessionCache(const Services& services, DbFileWriter logFiles, DbFileWriter stateFiles, SessionLimits limits = {});
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  // Closes the sessions' request queues: each worker ends after the
  // requests already queued.
  ~SessionCache();

  // sessionFor: the session of the key, made under the cache's lock when
  // there is none yet. First, every session that has ended or has had no
  // request for the session limit is forgotten and ended (end_session);
  // before a new one is made, so is the one with the oldest request while
  // maxSessions are kept. What they release is let go after the lock.
  // Requests in flight keep their session. A failed creation leaves the key
  // without session and passes on.
  ServerSessionType sessionFor(const std::optional<std::string>& cookie, const std::string& baseUrlText);

 private:
  struct Entry {
    ServerSessionType session;
    Timestamp lastRequest;
  };
  // Moves the sessions to forget into `forgotten`.
  void forgetEndedLocked(Timestamp now, std::vector<ServerSessionType>& forgotten);
  // Moves the sessions idle longest into `forgotten` until there is room
  // for one more.
  void makeRoomLocked(std::vector<ServerSessionType>& forgotten);

  const Services services_;
  const DbFileWriter logFiles_;
  const DbFileWriter stateFiles_;
  const SessionLimits limits_;
  std::mutex mutex_;
  std::map<SessionKey, Entry> sessions_;
};

// sessionFor as the function value the connection handler and the
// dispatcher receive; keeps the cache alive.
SessionFinder sessionFinder(std::shared_ptr<SessionCache> cache);

}  // namespace tarnwick
