// A small W3C WebDriver client for the browser tests: chromedriver as a
// child process on an ephemeral port of 127.0.0.1, and a headless Chromium
// session driven through it with JSON over HTTP/1.1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Util/Json.h"
#include "Util/TempDir.h"
#include "e2e/ChildProcess.h"

namespace tarnwick::testing {

// Debian's browser and its driver.
inline constexpr const char* kChromiumPath = "/usr/bin/chromium";
inline constexpr const char* kChromedriverPath = "/usr/bin/chromedriver";

// Why the browser tests cannot run here (a missing program), or nothing.
std::optional<std::string> missingBrowserPrograms();

// An error answer of the driver: its WebDriver error code ("no such
// element") and message.
class WebDriverError : public std::runtime_error {
 public:
  WebDriverError(std::string code, const std::string& message);
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// chromedriver on a port of its own choosing; ended by its pid on
// destruction. Everything it prints is kept for failure messages.
class ChromeDriver {
 public:
  // Starts the driver and waits (at most a minute) for the line that names
  // its port. Throws std::runtime_error when none comes.
  ChromeDriver();
  ChromeDriver(const ChromeDriver&) = delete;
  ChromeDriver& operator=(const ChromeDriver&) = delete;
  ~ChromeDriver();

  int port() const { return port_; }
  // One command: the method, the path below the driver's root and, for a
  // POST, the JSON body. Returns the answer's "value" member; an error
  // answer throws WebDriverError, an answer that is no WebDriver reply
  // std::runtime_error.
  JsonValue command(const std::string& method, const std::string& path,
                    const std::optional<JsonValue>& body = std::nullopt) const;
  // What the driver printed so far.
  std::string output() const;

 private:
  void drainOutput();

  int outputFd_ = -1;  // our end of the driver's standard output
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  mutable std::mutex outputMutex_;
  std::condition_variable outputChanged_;
  std::string output_;
  bool outputEnded_ = false;
  std::thread drainer_;
};

// An element of the current page, by its WebDriver id.
struct Element {
  std::string id;
};

// A headless Chromium session with a fresh, empty profile. The browser
// reaches only 127.0.0.1: the flags turn off its own outbound connections
// (updates, sync, metrics), which a closed network would refuse. Deleted
// (the browser ends) on destruction.
class BrowserSession {
 public:
  // Element look-ups wait up to implicitWait for the element to appear;
  // navigations wait for the page to load.
  explicit BrowserSession(const ChromeDriver& driver,
                          std::chrono::milliseconds implicitWait = std::chrono::seconds(20));
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;
  ~BrowserSession();

  void navigate(const std::string& url);
  std::string currentUrl() const;
  // The first element matching the CSS selector; waits for it as above and
  // throws WebDriverError "no such element" when none came.
  Element find(const std::string& css) const;
  // Every element matching the selector now (after the same wait for the
  // first one), possibly none.
  std::vector<Element> findAll(const std::string& css) const;
  void sendKeys(const Element& element, const std::string& text) const;
  void click(const Element& element) const;
  // The element's rendered text, and one of its attributes (nothing when
  // it has none).
  std::string text(const Element& element) const;
  std::optional<std::string> attribute(const Element& element, const std::string& name) const;
  std::string pageSource() const;
  // Runs a script in the page with the arguments (elements are passed as
  // their WebDriver references) and returns its result.
  JsonValue execute(const std::string& script, const std::vector<JsonValue>& args = {}) const;
  // Runs a script that ends by calling its last argument with the result.
  JsonValue executeAsync(const std::string& script, const std::vector<JsonValue>& args = {}) const;
  // The page's fetch() of a path of its own origin: the answer's status and
  // text, as "<status> <text>".
  std::string fetchFromPage(const std::string& path) const;

  // The value that passes an element to a script.
  static JsonValue reference(const Element& element);

 private:
  JsonValue call(const std::string& method, const std::string& path,
                 const std::optional<JsonValue>& body = std::nullopt) const;

  const ChromeDriver& driver_;
  TempDir profile_;
  std::string id_;
};

}  // namespace tarnwick::testing
