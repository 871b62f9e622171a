// The request dispatcher of page-class requests, with its parts passed in
// (Dispatcher.h wires the real ones).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "Brelm/HttpLowlevel/Message.h"
#include "Records/Records.h"
#include "proxy/Dispatcher.h"
#include "proxy/RoadParts.h"

namespace tarnwick {

// handleRequest. In order: starts "proxy:updatedatafiles" in the
// background; makes the request record ("make ref for: "); then, timed as
// "run handler for: ", routes by exact path:
//  - the custom pages: with a readable state behind the pwd check
//    ("Invalid pwd field" for a wrong or missing "pwd"); with an unreadable
//    one the path is fetched from the game server like a page ("Error:
//    Can't read state! ..." on the console), a fight or choice page gets the
//    red box "Error: tarnwick can't read state!", any other success the
//    printer stage with only the game server's "Set-Cookie" and "Location"
//    headers (passedOnHeaders);
//  - "/login.php" with body parameters: loginHandler;
//  - everything else: the ordinary road (logout store, intercept.lua or the
//    page fetch, the record remade after an unreadable start or the
//    afterlife, automate.lua, printer stage); once the road has answered
//    a logout (isLogoutPath), the session ends (end_session), so the cache
//    forgets it. Script failures show as red boxes in the page; other failures pass
//    to the caller.
// The page the browser asked for (the page fetch, and intercept.lua's page
// requests while it runs) is fetched on the browser's road: a game redirect
// to another site comes back to the browser as that redirect (its status,
// "Location" the absolute target, "Cache-Control" "no-cache", no body)
// instead of being followed. A page of intercept.lua carries the headers
// of the load that gave its URI, so every reply of a game page, a
// failure's page too, has the game's content type (withGameContentType).
Response dispatchRequest(const RoadPartsPtr& parts, const SessionFinder& findSession, const Uri& requestUri,
                         const std::optional<Params>& bodyParams, const RefType& base);

// Tells on the dispatching thread, from a look at the two stamp files of
// cache/data/ ("last_update", "last_attempt"), whether updateDataFilesIfDue
// may find an update due now: after a check it learns from the stamps until
// when both stay fresh, and as long as neither file has changed since (by
// its identity, size and times) and that time has not come, the check would
// return at once, so it need not be started. An update running in this
// process writes the stamps, so the checks started meanwhile return at once
// there as before. Thread-safe.
class DataFileUpdateWatch {
 public:
  bool mayBeDue(const GlobalRefStuff& global) const;
  // After a check (run on the check's own thread).
  void learn(const GlobalRefStuff& global);

  // What identifies a stamp file's contents without reading it.
  struct FileMark {
    bool present = false;
    unsigned long long device = 0, inode = 0;
    long long size = 0, modifiedNs = 0, changedNs = 0;
    bool operator==(const FileMark&) const = default;
  };
  // The marks of last_update and of last_attempt.
  struct StampMarks {
    FileMark update, attempt;
    bool operator==(const StampMarks&) const = default;
  };

 private:
  mutable std::mutex mutex_;
  bool known_ = false;
  StampMarks marks_;
  Timestamp dueAt_{};
};

// dispatchRequest that starts "proxy:updatedatafiles" only when the watch
// says an update may be due (always without a watch).
Response dispatchRequest(const RoadPartsPtr& parts, const SessionFinder& findSession, const Uri& requestUri,
                         const std::optional<Params>& bodyParams, const RefType& base,
                         const std::shared_ptr<DataFileUpdateWatch>& dataFiles);

}  // namespace tarnwick
