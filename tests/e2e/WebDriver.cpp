/*
 * Speaks the WebDriver protocol to a chromedriver child and drives a browser session through it.
 * ChromeDriver starts the child, reads its output on a second thread and learns the port from it;
 * after that, command turns a method, path and JSON body into one HTTP exchange and unwraps the
 * answer. BrowserSession creates a session with that command and prefixes its later paths with the
 * session id. The driver must outlive its sessions, which keep a reference to it. The printed
 * output is shared between the two threads under outputMutex_.
 */
#include "e2e/WebDriver.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Util/Regex.h"
#include "e2e/LoopbackHttp.h"

namespace tarnwick::testing {

namespace {

// The key under which WebDriver names an element in JSON.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

constexpr std::chrono::seconds kDriverStartLimit{60};
constexpr std::chrono::milliseconds kPageLoadLimit{60000};
constexpr std::chrono::milliseconds kScriptLimit{30000};

// The result refers into value, so it must be used or copied before value goes away. A missing
// member and one of another kind are treated alike, with the whole JSON in the message.
const std::string& stringMember(const JsonValue& value, const char* name, const std::string& what) {
  const JsonValue* member = value.member(name);
  if (member == nullptr || member->kind() != JsonValue::Kind::String)
    throw std::runtime_error(what + ": no text \"" + name + "\" in " + writeJson(value));
  return member->asString();
}

Element elementOf(const JsonValue& value) {
  return Element{stringMember(value, kElementKey, "element reference")};
}

JsonValue jsonText(const std::string& s) { return JsonValue::string(s); }

}  // namespace

std::optional<std::string> missingBrowserPrograms() {
  for (const char* program : {kChromiumPath, kChromedriverPath})
    if (access(program, X_OK) != 0)
      return std::string(program) + " is not installed (Debian packages chromium and chromium-driver)";
  return std::nullopt;
}

// The base class is initialised before code_, so the message is built from code before the move
// empties it.
WebDriverError::WebDriverError(std::string code, const std::string& message)
    : std::runtime_error("WebDriver error \"" + code + "\": " + message), code_(std::move(code)) {}

// --- ChromeDriver ---

ChromeDriver::ChromeDriver() {
  // A socket pair rather than a pipe: shutting our end down ends the
  // reader thread even while the driver's children still hold the other.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
  outputFd_ = fds[0];
  try {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kChromedriverPath, "--port=0"}, fds[1]);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // With our copy of the child's end closed, the reader sees the end of output once the driver and
  // its children have closed theirs.
  close(fds[1]);
  // The thread runs from before the wait below until destruction; a driver whose output nobody
  // read could block once the socket buffer was full.
  drainer_ = std::thread([this] { drainOutput(); });
  // Waits for "ChromeDriver was started successfully on port N.", or for
  // the end of its output (it ended), or the start limit.
  std::vector<MatchGroups> found;
  {
    std::unique_lock lock(outputMutex_);
    outputChanged_.wait_for(lock, kDriverStartLimit, [&] {
      // The text arrives in arbitrary pieces, so the whole output is searched again after each
      // one. The closing full stop is part of the pattern: with "port 412" read so far nothing
      // matches, and once "port 41287." is there the group holds 41287, never a cut-off number.
      found = match_groups("started successfully on port ([0-9]+)\\.", output_);
      return !found.empty() || outputEnded_;
    });
  }
  if (found.empty()) {
    // output() locks the same mutex, which is not recursive, so the block above has to release it
    // first.
    const std::string printed = output();
    // The destructor does not run when the constructor throws, and destroying a joinable thread
    // ends the program, so the thread is joined here before the throw.
    process_->stop(SIGKILL, std::chrono::seconds(10));
    shutdown(outputFd_, SHUT_RDWR);
    drainer_.join();
    close(outputFd_);
    throw std::runtime_error("chromedriver did not start; it printed:\n" + printed);
  }
  port_ = std::stoi(found[0][0]);
}

ChromeDriver::~ChromeDriver() {
  // SIGTERM gives the driver up to 20 seconds to end by itself before stop kills it. The shutdown
  // then wakes the reader from its read, and the descriptor is closed only after the join, so the
  // thread cannot read from a number that has been reused.
  process_->stop(SIGTERM, std::chrono::seconds(20));
  shutdown(outputFd_, SHUT_RDWR);
  drainer_.join();
  close(outputFd_);
}

void ChromeDriver::drainOutput() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(outputFd_, buffer, sizeof buffer);
    // An interrupted read is tried again before the lock is taken; errno must be looked at before
    // another call can change it.
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard lock(outputMutex_);
    // Zero is the end of the stream, which our own shutdown also brings about, and a negative
    // value is a read error. Both set the flag, so a constructor still waiting for the port wakes
    // at once instead of after the full limit.
    if (got <= 0) {
      outputEnded_ = true;
      outputChanged_.notify_all();
      return;
    }
    output_.append(buffer, static_cast<size_t>(got));
    outputChanged_.notify_all();
  }
}

std::string ChromeDriver::output() const {
  std::lock_guard lock(outputMutex_);
  return output_;
}

JsonValue ChromeDriver::command(const std::string& method, const std::string& path,
                                const std::optional<JsonValue>& body) const {
  const Response response =
      loopbackExchange(port_, method, path, body ? std::optional(writeJson(*body)) : std::nullopt);
  JsonValue answer;
  try {
    answer = readJson(response.body);
  } catch (const JsonParseError&) {
    throw std::runtime_error("chromedriver " + method + " " + path + " answered " + std::to_string(response.code) +
                             " without JSON: " + response.body);
  }
  // WebDriver wraps results and errors alike in "value". A command without a result answers
  // {"value": null}, which is a present member of null kind and passes this check.
  const JsonValue* value = answer.member("value");
  if (value == nullptr) throw std::runtime_error("chromedriver answer without value: " + response.body);
  // Either sign is enough: a status other than 200, or an object with an "error" member. A script
  // result that is itself an object with an "error" member is therefore taken for an error too.
  if (response.code != 200 || (value->kind() == JsonValue::Kind::Object && value->member("error") != nullptr)) {
    const JsonValue* message = value->member("message");
    throw WebDriverError(stringMember(*value, "error", "error answer"),
                         message && message->kind() == JsonValue::Kind::String ? message->asString() : "");
  }
  return *value;
}

// --- BrowserSession ---

BrowserSession::BrowserSession(const ChromeDriver& driver, std::chrono::milliseconds implicitWait)
    : driver_(driver) {
  JsonValue::Array args;
  for (const char* flag : {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync"})
    args.push_back(jsonText(flag));
  // No name is ever looked up: the browser's own services (form and
  // password checks, accounts) would ask the machine's resolver, and the
  // tests need no name but 127.0.0.1 and localhost (a second loopback site).
  args.push_back(jsonText("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost"));
  // The profile directory is a member of the session, so it is removed after the destructor body
  // has asked the driver to end the browser.
  args.push_back(jsonText("--user-data-dir=" + profile_.path()));
  // WebDriver takes these timeouts in milliseconds, so the default wait of 20 seconds is sent as
  // 20000.
  const JsonValue timeouts = JsonValue::object({
      {"implicit", JsonValue::number(static_cast<double>(implicitWait.count()))},
      {"pageLoad", JsonValue::number(static_cast<double>(kPageLoadLimit.count()))},
      {"script", JsonValue::number(static_cast<double>(kScriptLimit.count()))},
  });
  const JsonValue options = JsonValue::object({{"binary", jsonText(kChromiumPath)}, {"args", JsonValue::array(args)}});
  const JsonValue capabilities = JsonValue::object({{"browserName", jsonText("chrome")},
                                                    {"pageLoadStrategy", jsonText("normal")},
                                                    {"timeouts", timeouts},
                                                    {"goog:chromeOptions", options}});
  const JsonValue answer = driver_.command(
      "POST", "/session",
      JsonValue::object({{"capabilities", JsonValue::object({{"alwaysMatch", capabilities}})}}));
  id_ = stringMember(answer, "sessionId", "new session");
}

BrowserSession::~BrowserSession() {
  try {
    // A destructor must not let an exception out, and the driver may already be gone, so a failure
    // here is swallowed.
    driver_.command("DELETE", "/session/" + id_);
  } catch (...) {
    // The driver ends the browser when it ends itself.
  }
}

// An empty path addresses the session itself; the others start with a slash, as "/url" does,
// giving "/session/<id>/url".
JsonValue BrowserSession::call(const std::string& method, const std::string& path,
                               const std::optional<JsonValue>& body) const {
  return driver_.command(method, "/session/" + id_ + path, body);
}

void BrowserSession::navigate(const std::string& url) {
  call("POST", "/url", JsonValue::object({{"url", jsonText(url)}}));
}

std::string BrowserSession::currentUrl() const { return call("GET", "/url").asString(); }

Element BrowserSession::find(const std::string& css) const {
  return elementOf(
      call("POST", "/element", JsonValue::object({{"using", jsonText("css selector")}, {"value", jsonText(css)}})));
}

// No match is an empty array and thus an empty vector, whereas find throws for the same selector.
std::vector<Element> BrowserSession::findAll(const std::string& css) const {
  std::vector<Element> out;
  const JsonValue found =
      call("POST", "/elements", JsonValue::object({{"using", jsonText("css selector")}, {"value", jsonText(css)}}));
  for (const JsonValue& value : found.asArray()) out.push_back(elementOf(value));
  return out;
}

void BrowserSession::sendKeys(const Element& element, const std::string& keys) const {
  call("POST", "/element/" + element.id + "/value", JsonValue::object({{"text", jsonText(keys)}}));
}

void BrowserSession::click(const Element& element) const {
  // A WebDriver POST needs a JSON object as its body even when the command has no parameters.
  call("POST", "/element/" + element.id + "/click", JsonValue::object({}));
}

std::string BrowserSession::text(const Element& element) const {
  return call("GET", "/element/" + element.id + "/text").asString();
}

std::optional<std::string> BrowserSession::attribute(const Element& element, const std::string& name) const {
  const JsonValue value = call("GET", "/element/" + element.id + "/attribute/" + name);
  // An absent attribute comes back as JSON null, which keeps it apart from one that is present
  // with an empty value.
  if (value.isNull()) return std::nullopt;
  return value.asString();
}

std::string BrowserSession::pageSource() const { return call("GET", "/source").asString(); }

JsonValue BrowserSession::execute(const std::string& script, const std::vector<JsonValue>& args) const {
  return call("POST", "/execute/sync",
              JsonValue::object({{"script", jsonText(script)}, {"args", JsonValue::array(args)}}));
}

JsonValue BrowserSession::executeAsync(const std::string& script, const std::vector<JsonValue>& args) const {
  return call("POST", "/execute/async",
              JsonValue::object({{"script", jsonText(script)}, {"args", JsonValue::array(args)}}));
}

// The path becomes arguments[0], and the driver appends its callback as the last argument. A
// failed fetch also calls done, so the caller gets "fetch failed: ..." at once instead of a script
// timeout. An HTTP error status is no failure to fetch: a missing page gives "404 " and its text.
std::string BrowserSession::fetchFromPage(const std::string& path) const {
  const JsonValue answer = executeAsync(
      "const done = arguments[arguments.length - 1];"
      "fetch(arguments[0], {credentials: 'same-origin'})"
      "  .then(r => r.text().then(t => done(r.status + ' ' + t)))"
      "  .catch(e => done('fetch failed: ' + e));",
      {JsonValue::string(path)});
  return answer.asString();
}

// The driver recognises an object with this one key among script arguments and passes the script
// the element itself; elementOf reads the same form back.
JsonValue BrowserSession::reference(const Element& element) {
  return JsonValue::object({{kElementKey, JsonValue::string(element.id)}});
}

}  // namespace tarnwick::testing
