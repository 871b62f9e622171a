// The game's JSON API: the character's status (ApiInfo), the raw status
// object and inventory counts of the session's current status load, item
// data, player ids, and page fetches without scripts that check where the
// server really answered from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Records/Records.h"
#include "Util/Json.h"

namespace tarnwick {

// The character's status, read from an API status object. Each field is
// read when it is asked for, so a broken field fails only its reader:
//  - texts ("name", "pwd") must be JSON strings, else InternalError
//    "Error parsing API text " + name;
//  - numbers ("turnsplayed", "ascensions", "daysthisrun") are JSON numbers
//    (a fraction is cut off toward zero) or strings of decimal digits (an
//    unreadable one is InternalConsistencyError); absent or another kind is
//    InternalError "Error parsing API number " + name;
//  - without a "status" object every field is InternalConsistencyError.
class ApiInfo {
 public:
  explicit ApiInfo(std::optional<JsonValue> status) : status_(std::move(status)) {}
  std::string characterName() const;
  int64_t turnsPlayed() const;
  int64_t ascensionNumber() const;  // "ascensions" plus one: the run in progress
  int64_t daysThisRun() const;
  std::string apiPwd() const;  // the form token sent as "pwd"

 private:
  const JsonValue& status() const;
  std::optional<JsonValue> status_;
};

// Takes the API status object's "status" member; nothing is checked yet.
ApiInfo parseApiInfo(const JsonValue& apiObject);

// The session's current API status object: runs the record's status
// function and waits for its load; its failure is raised.
JsonValue getApiJson(const RefType& ref);
// Its "status" member (absent: InternalConsistencyError).
JsonValue getApiStatus(const RefType& ref);
ApiInfo getApiInfo(const RefType& ref);

// (item id, count) pairs of the "inventory" object, in its order. Names are
// read with read_e; counts are JSON numbers (a fraction cut off as in
// ApiInfo) or digit strings (read_e). Without the object, or a count of
// another kind or out of range: InternalConsistencyError.
std::vector<std::pair<int64_t, int64_t>> getInventoryCounts(const RefType& ref);

// A waiting operation: blocks until its outcome is there and gives it (or
// raises its failure); it may be run any number of times from any thread.
template <class T>
using Waiting = std::function<T()>;

// A GET of a game-server page (URL relative to the base URI) through the
// record's raw retrieval, without reloading the status; returns at once.
// Running the operation gives the body when the final path equals the
// URL's path; "/maint.php" and "/login.php" raise NotLoggedInException;
// another path prints "got uri: <final> when raw-getting <url>" and raises
// UrlMismatchException(url, final). With `sendNow`, a thread of its own
// ("HTTP:mv_val") sends the request in its turn and takes the answer, for
// a caller that may run the operation late or never; otherwise the first
// run of the operation does.
Waiting<std::string> rawGetPage(const std::string& url, const RefType& ref, bool sendNow = false);
std::string rawGetPageText(const std::string& url, const RefType& ref);
// A form POST with the same checks, reloading the session's API status
// behind it; waits for the body.
std::string rawPostPage(const std::string& url, const Params& params, const RefType& ref);

// "/api.php?what=item&for=tarnwick+<version>+by+Morvane&format=json&id=<id>"
std::string itemInfoPath(int64_t itemId);
// Sends the item request now (rawGetPage with sendNow), whether or not the
// operation is ever run; the operation gives the decoded JSON value
// (unreadable: ApiPageException with the reader's message).
Waiting<JsonValue> getItemInfoJson(int64_t itemId, const RefType& ref);

// "/submitnewchat.php?pwd=<pwd>&graf=/whois+<name>" in the request form
// encoding, with "#" escaped as "%23" so that it cannot end the query.
std::string playerLookupPath(const std::string& apiPwd, const std::string& playerName);
// The id from the one player link of the "/whois" answer; nothing when the
// answer holds no link or more than one.
std::optional<int64_t> getPlayerId(const std::string& playerName, const RefType& ref);

}  // namespace tarnwick
