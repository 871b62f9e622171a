// The browser-side server (runProxyServer): starts the process-wide logging,
// the request queues, the session cache and the database file caches, the
// data-file update and the browser launch, then listens on 127.0.0.1 and
// gives every accepted browser connection a thread of its own.
//
// Start order: log channels, the session and database caches, the two
// request queues, the data-file update ("tws:updatedatafiles"), the
// listening socket with the two start-up lines (where the program listens;
// where the player's files are), and last the launch thread ("tws:launchtarnwick"), which
// marks the server ready and opens the browser. The socket is bound before
// the browser is opened, so the browser never finds the port closed, and a
// port in use fails the start before anything is launched.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Brelm/Records.h"
#include "Logging/LogChannels.h"
#include "TarnwickServer/ConnectionHandler.h"
#include "TarnwickServer/Listener.h"
#include "TarnwickServer/RequestQueues.h"
#include "TarnwickServer/Sessions.h"
#include "proxy/Dispatcher.h"

namespace tarnwick {

// The request dispatcher is made once the session cache exists, since the
// login finds its new session through it.
using DispatcherMaker = std::function<RequestHandler(SessionFinder)>;

struct ServerOptions {
  std::string workingDirectory;              // "" or a directory ending in "/"
  std::optional<std::string> portSetting;    // the value of TARNWICK_PORT
  // Run once on its own thread at start.
  std::function<void(const GlobalRefStuff&)> updateDataFiles;
  // Opens the user's browser at the address (Listener::browserAddress).
  std::function<void(const std::string& address)> launchBrowser;
};

// The production options: updateDataFilesIfDue and the platform's browser
// launch.
ServerOptions defaultServerOptions(std::string workingDirectory, std::optional<std::string> portSetting);

// Whether the browser is opened: unless TARNWICK_LAUNCH_BROWSER is exactly
// "0" (unset, empty or any other value opens it).
bool shouldLaunchBrowser(const Settings& settings);

class ProxyServer {
 public:
  // Starts everything in the order above. Fails, stopping what was started,
  // when the logs cannot start, the port setting does not read, the network
  // time limit setting does not read, or the socket cannot listen.
  ProxyServer(const Services& services, ServerOptions options, const DispatcherMaker& makeDispatcher,
              RequestHandler chatHandler);
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;
  // Waits (bounded) until the queued log lines are written, then stops the
  // server's parts; connection threads still running keep what they use.
  ~ProxyServer();

  int port() const { return listener_->port(); }
  const std::shared_ptr<GlobalRefStuff>& globalStuff() const { return logs_->globalStuff(); }

  // The accept loop: before each accept it checks the shutdown flag; once
  // set, prints "Shutting down." and returns. Each accepted connection goes
  // to handOnConnection. A failure that is not an I/O failure ends the
  // loop, as does a lasting accept failure.
  void run();

 private:
  void handOn(Socket socket);

  const Services services_;
  std::unique_ptr<LogChannels> logs_;
  std::shared_ptr<DatabaseFiles> logDatabases_;
  std::shared_ptr<DatabaseFiles> stateDatabases_;
  std::shared_ptr<SessionCache> sessions_;
  std::unique_ptr<RequestQueues> queues_;
  std::shared_ptr<std::atomic<bool>> ready_;
  std::chrono::seconds connectionTimeout_;
  std::unique_ptr<Listener> listener_;
  std::shared_ptr<const ConnectionHandlerContext> context_;
};

// Hands an accepted connection to a thread of its own and returns at once:
// "tws:handleconn" (serveConnection) once the server is ready, before that
// "tws:notready" (answerNotReady), so a silent browser never holds up the
// accept loop. Every read and write on the connection has the time limit.
// When no thread can be started, prints "proxyError IO: " + the failure and
// closes the connection; any other failure prints "proxyError Some: " + the
// failure and passes on.
void handOnConnection(Socket socket, bool ready, const std::shared_ptr<const ConnectionHandlerContext>& context,
                      std::chrono::seconds timeout, Console& console);

// Runs the server until a shutdown; failures pass to the caller.
void runProxyServer(const Services& services, ServerOptions options, const DispatcherMaker& makeDispatcher,
                    RequestHandler chatHandler);

}  // namespace tarnwick
