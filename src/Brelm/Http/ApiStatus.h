// Loading the character's status from the game's JSON API into the
// session, and the plain requests to hosts other than the game server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Brelm/HttpLowlevel/Workers.h"
#include "Records/Records.h"

namespace tarnwick {

// "/api.php?what=status,inventory&for=tarnwick+<version>+by+Morvane&format=json"
std::string apiStatusPath();

// The name of the dump of an API answer that is not a JSON object, written
// to the working directory (replacing an earlier one).
inline constexpr std::string_view kInvalidApiDumpName = "DEBUG-invalid-api-result.json";

// Requests the status through httpreq (a GET on the worker of the
// request's class, no reload) and classifies the final path:
//   "/afterlife.php" -> InValhallaException
//   "/api.php"       -> the JSON object; anything else is dumped and
//                       becomes ApiPageException with the reader's message
//   "/login.php", "/maint.php" -> NotLoggedInException
//   other            -> "WARNING: got uri: <uri> when raw-getting API" and
//                       UrlMismatchException("/api.php", uri)
// The outcome goes to lastApiResult, a success also to lastApiStatus, and
// last into `status`. Never fails. workingDirectory is "" or ends in "/".
void loadApiStatus(const RefType& ref, ApiStatusSlot status, const std::string& workingDirectory);

// The two halves of loadApiStatus: the status request queued now (httpreq,
// as above), and the rest once its page is there, so that a caller can
// queue the request at a moment of its choosing and wait for it elsewhere.
RawRetrieveResult requestApiStatus(const RefType& ref, const std::string& workingDirectory);
void loadRequestedApiStatus(const RefType& ref, ApiStatusSlot status, const RawRetrieveResult& fetched,
                            const std::string& workingDirectory);

// A status load under way: its request is queued, and the rest of it is an
// action that fills the holder ("HTTP:load_api_status_to_mv"), to be made
// the holder's producer: a reader runs it once the answer can be there
// (its readiness, bounded by the reader's time limit). cancel ends the
// request's exchange (or skips it in the queue).
struct ApiStatusLoad {
  std::shared_ptr<ClaimableAction> action;
  std::function<void()> cancel;
};

// Queues the status request now (a failure to queue it becomes its
// answer) and makes the rest of the load. With failIfDropped, the holder
// gets a failure when the action is let go unrun, so that it is filled in
// every case.
ApiStatusLoad requestApiStatusLoad(const RefType& ref, ApiStatusSlot holder, const std::string& workingDirectory,
                                   bool failIfDropped);

// For a reader of the holder that nothing may fill otherwise (a chat
// request before any page): unless the holder is filled or a load of it is
// under way (a producer that lives), queues the status request now on the
// worker of the record's class and makes the rest of the load the holder's
// producer, which its first reader runs (Slot::producedBy). Returns that
// load for the caller to keep while it waits (the holder does not keep
// it); null when it started none.
std::shared_ptr<ClaimableAction> startApiStatusLoadUnlessUnderWay(const RefType& ref, ApiStatusSlot holder,
                                                                  const std::string& workingDirectory);

// One GET (or form POST) to an absolute URI with doHTTPreq in the caller's
// thread: the given User-Agent, no cookie, no redirects followed, status
// and headers not looked at. Returns the body bytes.
std::string simpleHTTPget(const std::string& userAgent, const Uri& uri, const Services& services);
// simpleHTTPget with the whole answer: the status code, the headers and the
// body, for callers that must tell a success from an error page.
Answer simpleHTTPgetAnswer(const std::string& userAgent, const Uri& uri, const Services& services);
std::string simpleHTTPpost(const std::string& userAgent, const Uri& uri, const Params& params,
                           const Services& services);

}  // namespace tarnwick
