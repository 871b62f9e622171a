/*
 * Maps each browser request to a login session and sends the session's database work to one writer
 * thread per file. A request's cookie and base URL form a key; under one lock, the cache first
 * drops idle or ended sessions, then returns the match or builds a new session. A session's
 * database writers take the file name from its latest API status at each write, so a status must
 * be loaded before the first one. They reach the open files through a weak reference, so a session
 * that outlives the files gets an error instead of keeping them open.
 */
#include "TarnwickServer/Sessions.h"

#include <algorithm>

#include "Brelm/HttpLowlevel/Workers.h"
#include "Logging/PageLoadLog.h"
#include "State/StateStore.h"
#include "Util/Paths.h"
#include "Util/PrintedNotation.h"
#include "Util/SessionId.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// The views point at string literals, so they stay valid after the struct is gone.
struct KindTraits {
  std::string_view openingLine;
  std::string_view directoryKind;
  std::string_view threadLabel;
};

KindTraits traitsOf(DatabaseFiles::Kind kind) {
  if (kind == DatabaseFiles::Kind::PageLoad) return {"opening log db: ", "sqlite3 log", "tws:dblogchan"};
  return {"opening state db: ", "state", "tws:dbstatechan"};
}

// A name that fails the check ends as an InternalError quoting it, so no file is opened under an
// altered or partial name.
std::string characterNamePart(const ApiInfo& info) {
  const std::string name = info.characterName();
  try {
    return checkFileNamePart(name);
  } catch (const TarnwickException&) {
    throw InternalError("Character name unfit for a file name: " + quoteText(name));
  }
}

}  // namespace

DatabaseFiles::DatabaseFiles(Kind kind, const Services& services, std::shared_ptr<StorageStatus> status)
    : kind_(kind), services_(services), status_(std::move(status)) {}

DatabaseFiles::~DatabaseFiles() = default;

// The caller must hold mutex_: lookup, opening and insertion have to be one step, or two first
// writes to a file could each open it and start a thread.
WriterThread<Database>& DatabaseFiles::openLocked(const std::string& fileName) {
  if (auto found = open_.find(fileName); found != open_.end()) return *found->second;
  const KindTraits traits = traitsOf(kind_);
  Console& console = services_.console;
  console.printLine(std::string(traits.openingLine) + fileName);
  std::unique_ptr<Database> db =
      kind_ == Kind::PageLoad
          ? open_log_db_file(console, services_.clock, services_.settings, traits.directoryKind, fileName,
                             {kPageloadsTableStatement})
          : open_db_file(services_.settings, traits.directoryKind, fileName);
  // Read before db is moved into the thread below; afterwards the pointer is null.
  std::string path = db->path();
  auto thread = std::make_unique<WriterThread<Database>>(
      console, std::string(traits.threadLabel), std::move(db), nullptr,
      databaseWriteRetry(console, services_.clock, status_, std::move(path), kind_ == Kind::PageLoad));
  // Inserted last, so a failed open or thread start leaves no entry and the next write to that
  // file tries again. The map holds a pointer to the thread, so the returned reference stays good
  // when later files are added.
  return *open_.emplace(fileName, std::move(thread)).first->second;
}

// A first write opens the file on the calling thread, and an open failure reaches the caller.
// Writes to other files wait for the lock meanwhile, but queueing happens outside it.
void DatabaseFiles::write(const std::string& fileName, DbAction action) {
  WriterThread<Database>* thread = nullptr;
  {
    std::lock_guard lock(mutex_);
    thread = &openLocked(fileName);
  }
  // Entries are never removed, so the thread outlives the lock.
  thread->queue(std::move(action));
}

DbFileWriter databaseFileWriter(std::weak_ptr<DatabaseFiles> files) {
  return [files = std::move(files)](const std::string& fileName, DbAction action) {
    // The strong reference lasts for this one write, so the files cannot be destroyed halfway
    // through it.
    const std::shared_ptr<DatabaseFiles> open = files.lock();
    if (!open) throw InternalError("the database files are closed: " + fileName);
    open->write(fileName, std::move(action));
  };
}

// Name part "Ann" with ascension number 12 gives "Ann-12.ascension-log.sqlite3", so each ascension
// has its own file.
std::string logDatabaseName(const ApiInfo& info) {
  return characterNamePart(info) + "-" + std::to_string(info.ascensionNumber()) + ".ascension-log.sqlite3";
}

// The name was checked by characterNamePart, so stateDatabaseFileName's own
// check passes and only the naming rule is taken from it.
std::string stateDatabaseName(const ApiInfo& info) { return stateDatabaseFileName(characterNamePart(info)); }

// The name is worked out before the action is queued, not when it runs: an action queued under
// ascension 12 stays in that file even if the status has moved on to 13 by the time it is written.
SessionDbWriter sessionDbWriter(DbFileWriter files, std::string (*fileName)(const ApiInfo&)) {
  return [files = std::move(files), fileName](const RefType& ref, DbAction action) {
    const std::optional<JsonValue> status = refSessionData(ref)->lastApiStatus.get();
    if (!status) throw InternalConsistencyError("no API status has been loaded for this session yet");
    files(fileName(parseApiInfo(*status)), std::move(action));
  };
}

ServerSessionType makeServerSession(const DbFileWriter& logFiles, const DbFileWriter& stateFiles, Console& console,
                                    Clock& clock, std::chrono::milliseconds workerIdleLimit) {
  std::shared_ptr<RequestChannel> page = startSlowConnChan(console, workerIdleLimit);
  std::shared_ptr<RequestChannel> chat = startSlowConnChan(console, workerIdleLimit);
  const Timestamp now = clock.now();
  auto data = std::make_shared<SessionDataType>(sessionDbWriter(logFiles, logDatabaseName),
                                                sessionDbWriter(stateFiles, stateDatabaseName));
  // Chat comes before page here, and both have the same type, so swapping them would still
  // compile. The two time cells start equal but are separate objects, so changing one leaves the
  // other alone.
  return ServerSessionType{std::move(chat), std::move(page), std::make_shared<Cell<Timestamp>>(now),
                           std::make_shared<Cell<Timestamp>>(now), std::move(data)};
}

SessionKey sessionKeyFor(const Settings& settings, const std::optional<std::string>& cookie,
                         const std::string& baseUrlText) {
  const std::optional<std::string> proxy = get_env_setting(settings, "TARNWICK_USE_PROXY_SERVER");
  return SessionKey{session_id_from_cookie(cookie), proxy ? "proxy://" + *proxy + "/" : baseUrlText};
}

SessionCache::SessionCache(const Services& services, DbFileWriter logFiles, DbFileWriter stateFiles,
                           SessionLimits limits)
    : services_(services), logFiles_(std::move(logFiles)), stateFiles_(std::move(stateFiles)), limits_(limits) {}

SessionCache::~SessionCache() {
  for (auto& [key, entry] : sessions_) {
    entry.session.pageRequestChannel->close();
    entry.session.chatRequestChannel->close();
  }
}

// A session idle for exactly the limit is already dropped. Each one is moved to the caller's list
// before its entry is erased, so its last reference is not released here under the lock.
void SessionCache::forgetEndedLocked(Timestamp now, std::vector<ServerSessionType>& forgotten) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const bool idle = now - it->second.lastRequest >= limits_.sessionIdleLimit;
    if (!idle && !it->second.session.serverSessionData->ended.load()) {
      ++it;
      continue;
    }
    forgotten.push_back(std::move(it->second.session));
    it = sessions_.erase(it);
  }
}

// Leaves space for one more: with a limit of 3 and 3 sessions, the one with the oldest last
// request goes and 2 remain. A limit of 0 empties the map and the loop stops there, so the new
// session is still added.
void SessionCache::makeRoomLocked(std::vector<ServerSessionType>& forgotten) {
  while (!sessions_.empty() && sessions_.size() >= limits_.maxSessions) {
    const auto longestIdle = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.lastRequest < b.second.lastRequest;
    });
    forgotten.push_back(std::move(longestIdle->second.session));
    sessions_.erase(longestIdle);
  }
}

ServerSessionType SessionCache::sessionFor(const std::optional<std::string>& cookie, const std::string& baseUrlText) {
  // Declared before the lock, so released after it: the script states of
  // the sessions forgotten here close outside the lock.
  std::vector<ServerSessionType> forgotten;
  std::vector<LuaInstanceMap> scriptStates;
  std::lock_guard lock(mutex_);
  const Timestamp now = services_.clock.now();
  forgetEndedLocked(now, forgotten);
  SessionKey key = sessionKeyFor(services_.settings, cookie, baseUrlText);
  // Looked up after the idle sweep, so a returning browser whose session has expired gets a new
  // one. The iterator stays valid below because makeRoomLocked erases entries only when nothing
  // was found.
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) makeRoomLocked(forgotten);
  for (const ServerSessionType& session : forgotten) scriptStates.push_back(end_session(*session.serverSessionData));
  if (found != sessions_.end()) {
    // Restarts the idle time and makes this session the last choice when room is needed.
    found->second.lastRequest = now;
    return found->second.session;
  }
  ServerSessionType session =
      makeServerSession(logFiles_, stateFiles_, services_.console, services_.clock, limits_.workerIdleLimit);
  sessions_.emplace(std::move(key), Entry{session, now});
  return session;
}

// The finder shares ownership, so the cache lives at least as long as any copy of it.
SessionFinder sessionFinder(std::shared_ptr<SessionCache> cache) {
  return [cache = std::move(cache)](const std::optional<std::string>& cookie, const std::string& baseUrlText) {
    return cache->sessionFor(cookie, baseUrlText);
  };
}

}  // namespace tarnwick
