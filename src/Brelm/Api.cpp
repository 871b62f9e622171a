/*
 * Reads character, inventory and item data out of the game's JSON answers, and fetches pages while
 * checking which path answered. Status data comes through getApiJson, which waits for the
 * session's load; page fetches go through the record's raw retrieval and end in checkedBody.
 * getPlayerId joins the two routes: it takes the token from the status, puts it into a lookup path
 * and searches the page that comes back. Fetches are handed out as operations that can be run
 * later, so a failure may surface at the run and not at the call.
 */
#include "Brelm/Api.h"

#include <cmath>

#include "Brelm/HttpLowlevel/Message.h"
#include "Util/Form.h"
#include "Util/Identification.h"
#include "Util/Mask.h"
#include "Util/PrintedNotation.h"
#include "Util/Regex.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// The doubled backslash makes the question mark literal in the regular expression; the one group
// captures the id's digits.
constexpr std::string_view kPlayerLinkPattern = "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">";

// A JSON number as an integer: its digits when it is written as one, else
// its value cut toward zero.
std::optional<int64_t> jsonInteger(const JsonValue& number) {
  // The written digits are tried first because a double is exact only up to 2^53: 9007199254740993
  // would come back as 9007199254740992.
  if (auto exact = read_or_nothing<int64_t>(number.numberText())) return exact;
  const double value = std::trunc(number.asDouble());
  // The bounds lie just inside the int64_t range (about 9.223e18), so the cast below is defined.
  // Writing the test as a negation also rejects NaN. Thus 3.7 gives 3, -3.7 gives -3, and 1e19
  // gives nothing.
  if (!(value >= -9.2e18 && value <= 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(value);
}

int64_t digitString(const std::string& text, const std::string& what) {
  if (auto value = read_or_nothing<int64_t>(text)) return *value;
  throw InternalConsistencyError("unreadable number " + quoteText(text) + " for " + what);
}

// The result refers into the object passed in, so that object must outlive every use of it.
const JsonValue& memberObject(const JsonValue& object, std::string_view name) {
  const JsonValue* member = object.member(name);
  if (member == nullptr || member->kind() != JsonValue::Kind::Object)
    throw InternalConsistencyError("the API answer has no \"" + std::string(name) + "\" object");
  return *member;
}

std::string textField(const JsonValue& status, const std::string& name) {
  const JsonValue* member = status.member(name);
  if (member == nullptr || member->kind() != JsonValue::Kind::String)
    throw InternalError("Error parsing API text " + name);
  return member->asString();
}

int64_t numberField(const JsonValue& status, const std::string& name) {
  const JsonValue* member = status.member(name);
  if (member != nullptr && member->kind() == JsonValue::Kind::Number) {
    // A number that does not fit gets its own error here and does not fall through to the one for
    // an absent field.
    if (auto value = jsonInteger(*member)) return *value;
    throw InternalConsistencyError("API number out of range for " + name);
  }
  if (member != nullptr && member->kind() == JsonValue::Kind::String) return digitString(member->asString(), name);
  throw InternalError("Error parsing API number " + name);
}

// The body of a page fetched without scripts, checked against the path the
// server answered from.
std::string checkedBody(const std::string& url, const Uri& parsed, const PageResult& page, Console& console) {
  // Only the paths are compared, so a changed query does not count as a mismatch. This test comes
  // first, so a caller who asks for "/maint.php" itself gets its body.
  if (page.uri.path == parsed.path) return page.body;
  if (page.uri.path == "/maint.php" || page.uri.path == "/login.php") throw NotLoggedInException();
  // The requested URL goes through maskTextPasswords before printing, since a player lookup
  // carries the "pwd" token in its query.
  console.printLine("got uri: " + shownUri(page.uri) + " when raw-getting " + maskTextPasswords(url));
  throw UrlMismatchException(url, page.uri);
}

}  // namespace

const JsonValue& ApiInfo::status() const {
  if (!status_) throw InternalConsistencyError("the API answer has no \"status\" object");
  return *status_;
}

std::string ApiInfo::characterName() const { return textField(status(), "name"); }
int64_t ApiInfo::turnsPlayed() const { return numberField(status(), "turnsplayed"); }
int64_t ApiInfo::ascensionNumber() const { return numberField(status(), "ascensions") + 1; }
int64_t ApiInfo::daysThisRun() const { return numberField(status(), "daysthisrun"); }
std::string ApiInfo::apiPwd() const { return textField(status(), "pwd"); }

ApiInfo parseApiInfo(const JsonValue& apiObject) {
  const JsonValue* status = apiObject.member("status");
  // A "status" member that is not an object is treated like an absent one, so both fail later, in
  // status(), with the same message.
  if (status == nullptr || status->kind() != JsonValue::Kind::Object) return ApiInfo(std::nullopt);
  return ApiInfo(*status);
}

JsonValue getApiJson(const RefType& ref) { return refStatus(ref).get(); }

// The answer is a temporary, but the return value is copied out of it before it is destroyed.
JsonValue getApiStatus(const RefType& ref) { return memberObject(getApiJson(ref), "status"); }

ApiInfo getApiInfo(const RefType& ref) { return parseApiInfo(getApiJson(ref)); }

std::vector<std::pair<int64_t, int64_t>> getInventoryCounts(const RefType& ref) {
  // Held in a local because the loop below walks references into it.
  const JsonValue api = getApiJson(ref);
  std::vector<std::pair<int64_t, int64_t>> counts;
  for (const auto& [name, value] : memberObject(api, "inventory").asObject()) {
    const int64_t id = read_e<int64_t>(name);
    // The count stays empty for a number out of range and for a value of another kind, so one
    // check after the two cases catches both.
    std::optional<int64_t> count;
    if (value.kind() == JsonValue::Kind::Number) count = jsonInteger(value);
    if (value.kind() == JsonValue::Kind::String) count = read_e<int64_t>(value.asString());
    if (!count) throw InternalConsistencyError("unreadable inventory count for item " + name);
    counts.emplace_back(id, *count);
  }
  return counts;
}

Waiting<std::string> rawGetPage(const std::string& url, const RefType& ref, bool sendNow) {
  // Parsed at once, so a malformed URL fails in this call and not when the operation is run.
  const Uri parsed = parse_uri_or_fail(url);
  const RawRetrieveResult fetched = refRawRetrieve(ref)(ref, parsed, std::nullopt, false);
  if (sendNow) fetched.page.produceInBackground(fork_logged);
  Console& console = ref.globalStuff->services.console;
  // The operation owns copies of the URL and the page handle, so it can outlive this call. The
  // console is captured by reference and must outlive the operation.
  return [url, parsed, page = fetched.page, &console] { return checkedBody(url, parsed, page.get(), console); };
}

std::string rawGetPageText(const std::string& url, const RefType& ref) { return rawGetPage(url, ref)(); }

std::string rawPostPage(const std::string& url, const Params& params, const RefType& ref) {
  const Uri parsed = parse_uri_or_fail(url);
  const RawRetrieveResult fetched = refRawRetrieve(ref)(ref, parsed, params, true);
  return checkedBody(url, parsed, fetched.page.get(), ref.globalStuff->services.console);
}

std::string itemInfoPath(int64_t itemId) {
  return "/api.php?what=item&" + api_client_tag() + "&format=json&id=" + std::to_string(itemId);
}

Waiting<JsonValue> getItemInfoJson(int64_t itemId, const RefType& ref) {
  Waiting<std::string> page = rawGetPage(itemInfoPath(itemId), ref, true);
  // Each run decodes the body again. Only a JSON error becomes ApiPageException; a failed fetch
  // keeps its own exception type.
  return [page] {
    const std::string body = page();
    try {
      return readJson(body);
    } catch (const JsonParseError& e) {
      throw ApiPageException(e.what());
    }
  };
}

// For the name "a#b" the path first ends in "a#b" and the loop makes it "a%23b". The replacement
// holds no "#", so resuming the search at the same position cannot loop forever.
std::string playerLookupPath(const std::string& apiPwd, const std::string& playerName) {
  std::string path = "/submitnewchat.php?" + formEncode({{"pwd", apiPwd}, {"graf", "/whois " + playerName}});
  // The form encoding keeps "#", which in a URI would end the query and cut
  // the name; inside the query it must be escaped.
  for (size_t at = path.find('#'); at != std::string::npos; at = path.find('#', at)) path.replace(at, 1, "%23");
  return path;
}

std::optional<int64_t> getPlayerId(const std::string& playerName, const RefType& ref) {
  // This waits for the status load, because the lookup cannot be built without the token.
  const std::string pwd = getApiInfo(ref).apiPwd();
  const std::vector<MatchGroups> links =
      match_groups(kPlayerLinkPattern, rawGetPageText(playerLookupPath(pwd, playerName), ref));
  if (links.size() != 1) return std::nullopt;
  return digitString(links.front().at(0), "the player id");
}

}  // namespace tarnwick
