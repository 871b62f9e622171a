// The records shared by every part that serves a request: the per-request
// RefType and what it reaches (log queues, page functions, connection,
// game-server session, process-wide record), with the accessors that other
// modules use instead of walking the fields.
//
// Records are values; their mutable parts are cells (Cell<T>, atomics)
// reached through shared pointers, so that copies of a record and the
// records of other requests of the same session see each other's writes.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Records/StateTypes.h"
#include "Util/Clock.h"
#include "Util/Console.h"
#include "Util/Json.h"
#include "Util/Settings.h"
#include "Util/StorageStatus.h"
#include "Util/Sync.h"
#include "Util/Uri.h"
#include "Util/UtilTypes.h"

namespace tarnwick {

class Database;     // Util/Database.h
class TextLogFile;  // Util/TextLogFile.h
// A cached Lua script state together with the lock that makes its use
// exclusive; defined by the script host.
struct CachedLuaState;

struct RefType;

// ---- values carried by the page functions and their waiting operations ----

// Form parameters in order; a repeated name gives one pair per occurrence.
// std::optional<Params> absent means a request without body (GET).
using Params = std::vector<std::pair<std::string, std::string>>;
// Response headers in the order received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A fetched page: the body bytes, the URI the body finally came from (after
// redirects) and the response headers.
struct PageResult {
  std::string body;
  Uri uri;
  HeaderList headers;
  // Set when the page is a game redirect that the browser's road did not
  // follow because it leaves the game's own hosts: its status code; uri is
  // then the absolute target, which the browser is sent to.
  std::optional<int> redirectStatus = std::nullopt;
};

// A stage's outcome: a failure's page is complete and is sent as it is.
struct PageOutcome {
  bool success = false;
  PageResult page;
};

// The session's API-status holder: filled with the decoded status JSON or
// with the failure of the status load.
using ApiStatusSlot = Slot<JsonValue>;

// What a game-server request without scripts gives back: the page, and the
// API-status slot belonging to the request (the new one when it reloads the
// status), available at the same moment as the page. Both rethrow the
// request's failure. cancel (when set) ends the request's exchange with
// the game server at once, for a reader that gives up waiting: the
// session's worker is free for the next request.
struct RawRetrieveResult {
  Slot<PageResult> page;
  Slot<ApiStatusSlot> statusSlot;
  std::function<void()> cancel;
};

// The outcome of the latest API status load: its failure or its JSON.
using ApiOutcome = std::variant<std::exception_ptr, JsonValue>;

// ---- queues ----

// A text-log queue: each item writes to a text log when its writer thread
// runs it.
using LogQueue = BlockingQueue<std::function<void()>>;
// A session worker's request queue: each item is one game-server exchange,
// run one at a time in queue order by a worker thread that ends when the
// queue has been idle for a while (Brelm/HttpLowlevel/Workers.h).
using RequestChannel = OnDemandWorker;

// An action run on an open database by that database's writer thread.
using DbAction = std::function<void(Database&)>;

// ---- ProcessingRefStuff ----

// Fetch a page and run process-page.lua on it (for chat records: fetch
// without scripts); the slot receives the page outcome.
using ProcessPageFunction =
    std::function<Slot<PageOutcome>(const RefType&, const Uri&, const std::optional<Params>&)>;
// The game-server request without scripts; the flag reloads the API status.
using RawRetrieveFunction =
    std::function<RawRetrieveResult(const RefType&, const Uri&, const std::optional<Params>&, bool reload)>;
// A waiting operation for the session's API status.
using StatusFunction = std::function<ApiStatusSlot(const RefType&)>;

struct ProcessingRefStuff {
  ProcessPageFunction processPageFunction;
  RawRetrieveFunction rawRetrieveFunction;
  StatusFunction statusFunction;
  // processPageFunction for a caller that reads the outcome at once: it may
  // do the work on the caller's thread rather than on one of its own.
  // Unset: processPageFunction serves such callers too.
  ProcessPageFunction processPageAtOnceFunction = nullptr;
};

// ---- LogRefStuff ----

struct LogRefStuff {
  // Timing, Lua-timing and downloaded-files lines: the text-log queue, or
  // the discard queue for chat and icon requests and in bot-script mode.
  std::shared_ptr<LogQueue> requestLogChan;
  // Request-timing lines of http-log.txt: always the text-log queue.
  std::shared_ptr<LogQueue> httpLogChan;
};

// ---- ConnectionType ----

struct ConnectionType {
  std::optional<std::string> browserCookie;  // the browser's Cookie value
  std::string serverUserAgent;
  Uri serverBaseUri;  // every game-server request is resolved against it
  // The very cell chatLastRequestEnd or pageLastRequestEnd of the session.
  std::shared_ptr<Cell<Timestamp>> lastRequestEnd;
  std::string requestClassTag;  // "w" chat and icon, "s" others, "b" bot script
  std::shared_ptr<RequestChannel> requestChannel;
};

// ---- the browser of a page request ----

// Whether the browser that sent a page request is still there, while that
// request is dispatched: a page the browser gave up on is not sent to the
// game server. Asked from any thread. Once the dispatch has ended
// (detach), the connection is no longer its to look at, and it answers
// that the browser is there.
class BrowserPresence {
 public:
  explicit BrowserPresence(std::function<bool()> gone) : gone_(std::move(gone)) {}
  BrowserPresence(const BrowserPresence&) = delete;
  BrowserPresence& operator=(const BrowserPresence&) = delete;
  // Whether the browser has gone: one look at its connection.
  bool gone() const;
  // Ends the looks; waits for one under way.
  void detach();

 private:
  mutable std::mutex mutex_;
  std::function<bool()> gone_;  // under mutex_
};

// ---- the browser's page ----

// What the game answered to the page requests made for the page the
// browser asked for (those of intercept.lua while it runs for it): each
// load's final URI, headers and redirect status, without its body, so that
// the reply can say what the game said of the page it shows (its type, or
// its redirect to another site). Thread-safe.
class BrowserPageLoads {
 public:
  void note(const PageResult& page);
  // The load noted last whose final URI is uri; none when no load gave it.
  std::optional<PageResult> answerFor(const Uri& uri) const;

 private:
  Cell<std::vector<PageResult>> noted_;
};

// ---- SessionDataType ----

// Runs a database action on the session's page-load or state database
// through that file's writer thread (opening it on first use); returns at
// once.
using SessionDbWriter = std::function<void(const RefType&, DbAction)>;

using CharacterState = std::optional<std::pair<StateIdentity, LoadedState>>;
using LuaInstanceKey = std::pair<std::string, ScriptKind>;  // script path, kind
using LuaInstanceMap = std::map<LuaInstanceKey, std::shared_ptr<CachedLuaState>>;

// The mutable state of one game-server session, shared by all its requests.
struct SessionDataType {
  SessionDataType(SessionDbWriter logDbWriter, SessionDbWriter stateDbWriter)
      : logDbWriter(std::move(logDbWriter)), stateDbWriter(std::move(stateDbWriter)) {}
  SessionDataType(const SessionDataType&) = delete;
  SessionDataType& operator=(const SessionDataType&) = delete;

  // The current API-status holder; starts as a new, empty slot. Readers wait
  // on the slot the cell holds when they look.
  Cell<ApiStatusSlot> apiStatusVar;
  Cell<std::optional<ApiOutcome>> lastApiResult;
  Cell<std::optional<JsonValue>> lastApiStatus;
  const SessionDbWriter logDbWriter;
  const SessionDbWriter stateDbWriter;
  Cell<CharacterState> characterState;
  // Script states cached per (script path, kind); each entry carries its
  // own lock (see CachedLuaState). The map is replaced atomically.
  Cell<LuaInstanceMap> luaInstanceCache;
  // The serialised state last stored on the game server.
  Cell<std::optional<std::string>> lastStoredSettings;
  // Held by a store of the state on the game server from its comparison
  // with lastStoredSettings to the update of that record, so two overlapping
  // stores cannot leave the server holding the older copy while the record
  // names the newer one. Taken before characterStateLock, never after it.
  std::mutex serverStoreLock;

  // The browser of the session's page request being dispatched (makeRef
  // puts it here), for the script functions of the session's cached script
  // states, which hold the record of the request that made the state
  // rather than that of the page they run for.
  Cell<std::shared_ptr<BrowserPresence>> pageBrowser;

  // The order of the session's page-load rows: the order in which its pages
  // were asked for, not the order in which their logging ends. Other
  // sessions' rows do not wait for these.
  const std::shared_ptr<TurnOrder> pageLoadOrder = std::make_shared<TurnOrder>();

  // Set while intercept.lua runs for the page the browser asked for (page
  // requests are dispatched one at a time): the page requests of the
  // session's script states are on the browser's road meanwhile, and their
  // loads are noted here.
  Cell<std::shared_ptr<BrowserPageLoads>> browserPageLoads;

  // Set once the session has ended (end_session): the session cache forgets
  // it, and no script state is cached in it any more.
  std::atomic<bool> ended{false};

  // The session's lock for characterState: held across reading the cell,
  // making the change and replacing it, so that two requests of the session
  // changing state at once lose nothing. It may be held while waiting for
  // the state database; never while running a script.
  std::mutex characterStateLock;
};

// ---- ServerSessionType ----

struct ServerSessionType {
  std::shared_ptr<RequestChannel> chatRequestChannel;  // chat and icon worker
  std::shared_ptr<RequestChannel> pageRequestChannel;  // worker for the rest
  std::shared_ptr<Cell<Timestamp>> chatLastRequestEnd;
  std::shared_ptr<Cell<Timestamp>> pageLastRequestEnd;
  std::shared_ptr<SessionDataType> serverSessionData;
};

// ---- OtherRefStuff ----

struct OtherRefStuff {
  ConnectionType connection;
  std::shared_ptr<SessionDataType> sessionData;
  // The browser connection of a page request while it is dispatched; none
  // for chat, in bot-script mode and for records made elsewhere.
  std::shared_ptr<BrowserPresence> browser = nullptr;
  // Set where the record fetches the page the browser asked for (the
  // dispatcher's own fetch, intercept.lua's page requests): a game redirect
  // that leaves the game's own hosts is then not followed but handed to the
  // browser, so that another site's page opens in its own origin.
  bool browserPage = false;
};

// ---- GlobalRefStuff ----

// Puts an action on the chat-log queue; its writer thread runs it.
using ChatLogWriter = std::function<void(DbAction)>;

// The process's boundaries, reached through the records so that nothing
// reads the console, clock or environment behind the code's back.
struct Services {
  Console& console;
  Clock& clock;
  const Settings& settings;
};

// Process-wide state, made once at start-up and living as long as the
// process. Held by shared_ptr.
struct GlobalRefStuff {
  GlobalRefStuff(std::shared_ptr<TextLogFile> filesDownloadedLogFile, std::shared_ptr<TextLogFile> timingLogFile,
                 std::shared_ptr<TextLogFile> luaLogFile, std::shared_ptr<TextLogFile> httpLogFile,
                 std::string shutdownSecretKey, ChatLogWriter chatLogWriter, Services services,
                 std::string workingDirectory = "", std::shared_ptr<StorageStatus> storageStatus = nullptr)
      : filesDownloadedLogFile(std::move(filesDownloadedLogFile)),
        timingLogFile(std::move(timingLogFile)),
        luaLogFile(std::move(luaLogFile)),
        httpLogFile(std::move(httpLogFile)),
        shutdownSecretKey(std::move(shutdownSecretKey)),
        chatLogWriter(std::move(chatLogWriter)),
        services(services),
        workingDirectory(std::move(workingDirectory)),
        storageStatus(storageStatus ? std::move(storageStatus) : std::make_shared<StorageStatus>()) {}
  GlobalRefStuff(const GlobalRefStuff&) = delete;
  GlobalRefStuff& operator=(const GlobalRefStuff&) = delete;

  std::atomic<long> timedActionDepth{0};        // timed actions running now
  std::atomic<bool> pageLoadingBlocked{false};  // script submits return the blocked page
  ActivityCount pageLogsPending;                // page-load rows still to be queued
  const std::shared_ptr<TextLogFile> filesDownloadedLogFile;
  const std::shared_ptr<TextLogFile> timingLogFile;
  const std::shared_ptr<TextLogFile> luaLogFile;
  const std::shared_ptr<TextLogFile> httpLogFile;
  const std::string shutdownSecretKey;
  std::atomic<bool> shutdownSignal{false};
  const ChatLogWriter chatLogWriter;

  // Not state: the process's console, clock and settings.
  const Services services;
  // Where the relative paths of the program (scripts/, cache/, logs/) are
  // rooted: "" for the process's working directory (production), else a
  // directory ending in "/" (tests).
  const std::string workingDirectory;
  // Database files that cannot be written or read now, which every page
  // tells the player about.
  const std::shared_ptr<StorageStatus> storageStatus;
};

// ---- RefType ----

// The per-request record. A cheap copyable value; a changed record is a copy
// with some fields replaced.
struct RefType {
  LogRefStuff logStuff;
  // Unset in the connection handler's base record; put in place before use.
  ProcessingRefStuff processingStuff;
  OtherRefStuff otherStuff;
  bool stateValid = false;  // the character state of this request was read
  std::shared_ptr<GlobalRefStuff> globalStuff;
};

// ---- accessors ----

const ConnectionType& refConnection(const RefType& ref);
const std::shared_ptr<SessionDataType>& refSessionData(const RefType& ref);
const ProcessPageFunction& refProcessPage(const RefType& ref);
// The page function for a caller that reads its outcome at once:
// processPageAtOnceFunction when set, else processPageFunction.
const ProcessPageFunction& refProcessPageAtOnce(const RefType& ref);
const RawRetrieveFunction& refRawRetrieve(const RefType& ref);
// Whether the record fetches the page the browser asked for (browserPage).
bool onBrowserRoad(const RefType& ref);
// Runs the record's statusFunction with the record itself.
ApiStatusSlot refStatus(const RefType& ref);
const std::shared_ptr<LogQueue>& refRequestLogChan(const RefType& ref);
std::atomic<long>& refTimedActionDepth(const RefType& ref);
std::atomic<bool>& refPageLoadingBlocked(const RefType& ref);
// Queue the action on the chat-log, page-load or state database writer;
// none of them waits for the action.
void queueChatLogAction(const RefType& ref, DbAction action);
void queueLogDbAction(const RefType& ref, DbAction action);
void queueStateDbAction(const RefType& ref, DbAction action);
// The session's characterState cell; fails with InternalError "Invalid
// state while trying to read" unless the record's stateValid is set.
Cell<CharacterState>& requireCharacterState(const RefType& ref);
// The record's stateValid flag.
bool is_state_readable(const RefType& ref);
// Empties the session's cache of script states and returns the states it
// held. The cell's lock is held only to swap the map: the states are let go
// after it (when the caller drops the returned map), each closing once no
// run holds it, so that nothing a closing state runs (its scripts'
// finalizers) happens under the lock. A caller that holds a lock of its own
// keeps the map until it has let go of that lock too.
LuaInstanceMap clear_lua_instance_cache(SessionDataType& session);
// Ends the session: sets its ended flag, then empties its cache of script
// states as clear_lua_instance_cache does and returns what it held. The
// cached states' functions hold records of the session, so a session whose
// states stayed cached would never be freed. Requests still in flight keep
// the session itself as long as they run.
LuaInstanceMap end_session(SessionDataType& session);
// Whether the browser of the session's page request being dispatched now
// has gone (pageBrowser); false without one.
bool pageBrowserGone(const RefType& ref);

// The session id (md5_hex of the PHPSESSID cookie value) of the request's
// browser cookie; absent without cookie or without exactly one match.
std::optional<std::string> ref_session_id(const RefType& ref);

}  // namespace tarnwick
