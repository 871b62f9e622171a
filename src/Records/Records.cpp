/*
 * Reaches through a request record to its session, page functions and process-wide data, and
 * carries out the operations on browser presence, noted page loads and session end. Several
 * accessors return references to the record's members instead of copies, so the record must
 * outlive their use. Some need a session or a valid state, while others cope without one.
 */
#include "Records/Records.h"

#include "Util/SessionId.h"

namespace tarnwick {

bool BrowserPresence::gone() const {
  std::lock_guard lock(mutex_);
  // An empty callback counts as not gone. The call runs under the mutex, so detach() cannot clear
  // the callback in the middle of a check.
  return gone_ && gone_();
}

// Waits for a running gone() to finish; after that, gone() answers false without calling the old
// callback.
void BrowserPresence::detach() {
  std::lock_guard lock(mutex_);
  gone_ = nullptr;
}

bool pageBrowserGone(const RefType& ref) {
  const std::shared_ptr<SessionDataType>& session = refSessionData(ref);
  if (!session) return false;
  // Holding a shared pointer here keeps the presence object alive during the check, even if the
  // session replaces it meanwhile.
  const std::shared_ptr<BrowserPresence> browser = session->pageBrowser.get();
  return browser && browser->gone();
}

const ConnectionType& refConnection(const RefType& ref) { return ref.otherStuff.connection; }

const std::shared_ptr<SessionDataType>& refSessionData(const RefType& ref) { return ref.otherStuff.sessionData; }

const ProcessPageFunction& refProcessPage(const RefType& ref) { return ref.processingStuff.processPageFunction; }

const ProcessPageFunction& refProcessPageAtOnce(const RefType& ref) {
  const ProcessPageFunction& atOnce = ref.processingStuff.processPageAtOnceFunction;
  return atOnce ? atOnce : ref.processingStuff.processPageFunction;
}

const RawRetrieveFunction& refRawRetrieve(const RefType& ref) { return ref.processingStuff.rawRetrieveFunction; }

bool onBrowserRoad(const RefType& ref) { return ref.otherStuff.browserPage; }

void BrowserPageLoads::note(const PageResult& page) {
  noted_.update([&](std::vector<PageResult> noted) {
    // The first field is left empty, so answerFor() later gives back the uri, headers and redirect
    // status but not the full page.
    noted.push_back(PageResult{"", page.uri, page.headers, page.redirectStatus});
    return noted;
  });
}

std::optional<PageResult> BrowserPageLoads::answerFor(const Uri& uri) const {
  return noted_.read([&](const std::vector<PageResult>& noted) -> std::optional<PageResult> {
    // Searches from the newest entry, so when the same uri was noted twice the later load answers.
    for (auto load = noted.rbegin(); load != noted.rend(); ++load)
      if (load->uri == uri) return *load;
    return std::nullopt;
  });
}

ApiStatusSlot refStatus(const RefType& ref) {
  if (!ref.processingStuff.statusFunction)
    throw InternalConsistencyError("the request record has no page functions yet");
  return ref.processingStuff.statusFunction(ref);
}

const std::shared_ptr<LogQueue>& refRequestLogChan(const RefType& ref) { return ref.logStuff.requestLogChan; }

std::atomic<long>& refTimedActionDepth(const RefType& ref) { return ref.globalStuff->timedActionDepth; }

std::atomic<bool>& refPageLoadingBlocked(const RefType& ref) { return ref.globalStuff->pageLoadingBlocked; }

void queueChatLogAction(const RefType& ref, DbAction action) { ref.globalStuff->chatLogWriter(std::move(action)); }

// The record must have a session, because its writer is reached without a null check; the same
// holds for queueStateDbAction().
void queueLogDbAction(const RefType& ref, DbAction action) {
  refSessionData(ref)->logDbWriter(ref, std::move(action));
}

void queueStateDbAction(const RefType& ref, DbAction action) {
  refSessionData(ref)->stateDbWriter(ref, std::move(action));
}

// Callers can test is_state_readable() first, as it reports the same flag. The returned reference
// points into the session, so it is valid only while the session lives.
Cell<CharacterState>& requireCharacterState(const RefType& ref) {
  if (!ref.stateValid) throw InternalError("Invalid state while trying to read");
  return refSessionData(ref)->characterState;
}

bool is_state_readable(const RefType& ref) { return ref.stateValid; }

// The old map is handed back instead of being destroyed during the exchange, so its entries are
// released when the caller drops the result. A run still holding an entry keeps that state open.
LuaInstanceMap clear_lua_instance_cache(SessionDataType& session) {
  return session.luaInstanceCache.exchange(LuaInstanceMap{});
}

LuaInstanceMap end_session(SessionDataType& session) {
  // The flag first: a script state cached after the emptying below sees it
  // and is dropped again by its cacher.
  session.ended.store(true);
  return clear_lua_instance_cache(session);
}

std::optional<std::string> ref_session_id(const RefType& ref) {
  return session_id_from_cookie(refConnection(ref).browserCookie);
}

}  // namespace tarnwick
