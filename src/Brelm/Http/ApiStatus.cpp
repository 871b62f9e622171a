/*
 * Asks the game server for the character's status, sorts the answer by the path it came from, and
 * hands the outcome to the session and to the slot that waiters watch. Sending and handling are
 * separate steps, so a load can run whole on the calling thread or be sent now and finished later
 * by a claimable action. Failures along the way are kept as values and delivered through the slot
 * like any other outcome. The plain HTTP functions at the end share none of this and work without
 * a session.
 */
#include "Brelm/Http/ApiStatus.h"

#include "Brelm/Http/GameRequests.h"
#include "Brelm/HttpLowlevel/Workers.h"
#include "Util/Files.h"
#include "Util/Identification.h"
#include "Util/Json.h"
#include "Util/Mask.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// A body that cannot be read is dumped to a file so that it can be inspected. A dump that fails
// only prints a warning, so the caller still gets the decoding problem and not the write error.
JsonValue decodeApiObject(const std::string& body, const std::string& workingDirectory, Console& console) {
  std::string problem;
  if (std::optional<JsonValue> value = readJsonObject(body, "the answer is not a JSON object", problem))
    return std::move(*value);
  try {
    writeFileViaTemp(workingDirectory + std::string(kInvalidApiDumpName), workingDirectory, body);
  } catch (const std::exception& e) {
    console.printLine(std::string("WARNING: cannot write ") + std::string(kInvalidApiDumpName) + ": " + e.what());
  }
  throw ApiPageException(problem);
}

JsonValue classifyApiStatus(const RefType& ref, const RawRetrieveResult& fetched, const std::string& workingDirectory) {
  // Blocks until the answer is there and raises the fetch's own failure, which
  // loadRequestedApiStatus catches as the outcome.
  const PageResult& page = fetched.page.get();
  const std::string& path = page.uri.path;
  if (path == "/afterlife.php") throw InValhallaException();
  if (path == "/api.php") return decodeApiObject(page.body, workingDirectory, ref.globalStuff->services.console);
  if (path == "/login.php" || path == "/maint.php") throw NotLoggedInException();
  ref.globalStuff->services.console.printLine("WARNING: got uri: " + shownUri(page.uri) +
                                              " when raw-getting API");
  throw UrlMismatchException("/api.php", page.uri);
}

}  // namespace

// Status and inventory are requested together, because getInventoryCounts reads its object from
// this same answer.
std::string apiStatusPath() { return "/api.php?what=status,inventory&" + api_client_tag() + "&format=json"; }

RawRetrieveResult requestApiStatus(const RefType& ref, const std::string& workingDirectory) {
  return httpreq(ref, parse_uri_or_fail(apiStatusPath()), std::nullopt, false, workingDirectory);
}

void loadApiStatus(const RefType& ref, ApiStatusSlot status, const std::string& workingDirectory) {
  ApiStatusSlot::Guard guard(status);
  RawRetrieveResult fetched;
  try {
    fetched = requestApiStatus(ref, workingDirectory);
  } catch (...) {
    // A request that could not be sent is stored as a failed page, so it takes the same route as a
    // bad answer and also reaches lastApiResult.
    fetched.page.fail(std::current_exception());
  }
  loadRequestedApiStatus(ref, std::move(status), fetched, workingDirectory);
}

void loadRequestedApiStatus(const RefType& ref, ApiStatusSlot status, const RawRetrieveResult& fetched,
                            const std::string& workingDirectory) {
  ApiStatusSlot::Guard guard(status);
  try {
    const std::shared_ptr<SessionDataType>& session = refSessionData(ref);
    ApiOutcome outcome;
    try {
      outcome = classifyApiStatus(ref, fetched, workingDirectory);
    } catch (...) {
      // Keeping the exception as a value lets the session and the slot receive the same outcome.
      outcome = std::current_exception();
    }
    // lastApiResult takes successes and failures alike, while lastApiStatus is set only on
    // success, so a failed load leaves the last good status in place. Both are set before the
    // slot, so whoever the slot wakes finds the session already updated.
    session->lastApiResult.set(outcome);
    if (auto* json = std::get_if<JsonValue>(&outcome)) {
      session->lastApiStatus.set(*json);
      status.set(*json);
    } else {
      status.fail(std::get<std::exception_ptr>(outcome));
    }
  } catch (...) {
    // Covers failures outside the classification, such as in getting the session data, so that
    // waiters on the slot are still told.
    status.fail(std::current_exception());
  }
}

ApiStatusLoad requestApiStatusLoad(const RefType& ref, ApiStatusSlot holder, const std::string& workingDirectory,
                                   bool failIfDropped) {
  // The action's closure shares ownership of the guard, so it lives as long as that closure does.
  auto guard = failIfDropped ? std::make_shared<ApiStatusSlot::Guard>(holder) : nullptr;
  // Shared by the action, its wait function and the cancel function, which may outlive this call.
  auto fetched = std::make_shared<RawRetrieveResult>();
  try {
    *fetched = requestApiStatus(ref, workingDirectory);
  } catch (...) {
    fetched->page.fail(std::current_exception());
  }
  auto action = std::make_shared<ClaimableAction>(
      ref.globalStuff->services.console, "HTTP:load_api_status_to_mv",
      [ref, holder, fetched, workingDirectory, guard] {
        loadRequestedApiStatus(ref, holder, *fetched, workingDirectory);
      },
      [fetched](ClaimableAction::TimePoint until) { return fetched->page.awaitUntil(until); });
  return ApiStatusLoad{std::move(action), [fetched] {
                         // Tested because a request that failed to start leaves the result without
                         // a cancel function.
                         if (fetched->cancel) fetched->cancel();
                       }};
}

std::shared_ptr<ClaimableAction> startApiStatusLoadUnlessUnderWay(const RefType& ref, ApiStatusSlot holder,
                                                                  const std::string& workingDirectory) {
  // This saves a request when the slot is already filled, but another load may still register
  // after it; producedByIfNone settles that race.
  if (holder.isFilled()) return nullptr;
  // No guard is asked for: a load that loses the race is dropped, and that must not fail the slot
  // which the winner is going to fill.
  ApiStatusLoad load = requestApiStatusLoad(ref, holder, workingDirectory, false);
  if (holder.producedByIfNone(load.action)) return load.action;
  // Another load came first: this request is never sent.
  load.cancel();
  return nullptr;
}

std::string simpleHTTPget(const std::string& userAgent, const Uri& uri, const Services& services) {
  return simpleHTTPgetAnswer(userAgent, uri, services).body;
}

// The last argument is the form; leaving it out here is what sets this request apart from the one
// in simpleHTTPpost.
Answer simpleHTTPgetAnswer(const std::string& userAgent, const Uri& uri, const Services& services) {
  return doHTTPreq(makeFormRequest(userAgent, std::nullopt, uri, std::nullopt), services.console, services.settings);
}

// Only the body is returned, so a caller such as parseAndUploadLog has to judge success from the
// text.
std::string simpleHTTPpost(const std::string& userAgent, const Uri& uri, const Params& params,
                           const Services& services) {
  return doHTTPreq(makeFormRequest(userAgent, std::nullopt, uri, params), services.console, services.settings).body;
}

}  // namespace tarnwick
