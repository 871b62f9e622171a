// The browser-side server (runProxyServer): starts the process-wide logging,
// the request queues, the session cache and the database file caches, the
// data-file update and the browser launch, then listens on 127.0.0.1 and
// serves every accepted browser connection on a thread of its own.
//
// Accepting is a role that passes from thread to thread: the thread that
// holds it (the leader) waits for the next connection, hands the role to
// another thread (an idle one of fork_logged when one waits) and serves the
// connection itself. So a page's way from the accept to its reply has no
// thread hand-over, and the hand-over of the role runs beside it.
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

#include "Logging/LogChannels.h"
#include "proxy/Dispatcher.h"
#include "Records/Records.h"
#include "TarnwickServer/ConnectionHandler.h"
#include "TarnwickServer/Listener.h"
#include "TarnwickServer/OpenConnections.h"
#include "TarnwickServer/RequestQueues.h"
#include "TarnwickServer/Sessions.h"
#include "Util/Platform.h"
#include "Util/Sync.h"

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
  // The deadline for reading a browser's request, head and body.
  std::chrono::seconds requestTimeout = kRequestTimeout;
  // The deadline for reading its head.
  std::chrono::seconds headTimeout = kRequestHeadTimeout;
  // Browser connections counted at once (OpenConnections): at the cap a new
  // one takes the place of a silent one, else it gets the "busy" reply.
  size_t maxConnections = kMaxBrowserConnections;
  // When given, the first stop signal ends the server as the shutdown page
  // does (runProxyServer).
  StopSignals* stopSignals = nullptr;
};

// The production options: updateDataFilesIfDue and the platform's browser
// launch with the player's umask (runPlatformMain).
ServerOptions defaultServerOptions(std::string workingDirectory, std::optional<std::string> portSetting,
                                   unsigned playerUmask);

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
  // The orderly end: closes the listening sockets (when run has not),
  // waits until the connections under way have been answered and the
  // page-load rows of answered pages have been queued (together at most
  // the network time limit), then (bounded) until the queued log lines are
  // written, then stops the server's parts, which run the database actions
  // already queued; connection threads still running keep what they use.
  ~ProxyServer();

  int port() const { return port_; }
  const std::shared_ptr<GlobalRefStuff>& globalStuff() const { return logs_->globalStuff(); }

  // The accept loop: before each accept its leader checks the shutdown
  // flag; once set, the loop ends, and run closes the listening sockets
  // (a connection that comes now is refused, not left waiting unanswered),
  // prints "Shutting down." and returns. Each accepted connection is served
  // by the thread that accepted it, once another thread has taken over
  // accepting. A failure that is not an I/O failure ends the loop, as does
  // a lasting accept failure: run passes it on. A stop request ends it
  // too, also while it waits in accept; the shutdown page makes one.
  void run();

  // Asks the accept loop to end, from any thread, without waiting: the
  // returned action sets the stop flag and wakes a waiting accept with a
  // connection of its own. The action stays safe to run after the server
  // is gone.
  std::function<void()> stopper() const;

  struct StopState;
  struct AcceptLoop;

 private:

  const Services services_;
  std::unique_ptr<LogChannels> logs_;
  std::shared_ptr<DatabaseFiles> logDatabases_;
  std::shared_ptr<DatabaseFiles> stateDatabases_;
  std::shared_ptr<SessionCache> sessions_;
  std::unique_ptr<RequestQueues> queues_;
  std::shared_ptr<std::atomic<bool>> ready_;
  std::chrono::seconds connectionTimeout_;
  std::shared_ptr<OpenConnections> connections_;
  std::shared_ptr<StopState> stop_;
  int port_ = 0;
  std::shared_ptr<AcceptLoop> loop_;
};

// How an accepted connection is handed on.
struct HandOnLimits {
  std::chrono::seconds timeout;         // every read and write
  std::chrono::seconds requestTimeout;  // reading the request, head and body
};

// Hands an accepted connection to a thread of its own and returns at once:
// "tws:handleconn" (serveConnection) once the server is ready, before that
// "tws:notready" (answerNotReady), so a silent browser never holds up the
// accept loop. Every read and write on the connection has the time limit.
// The connection is in the list of open `connections` until its thread
// ends (OpenConnections::admit, which may close a silent one to make room);
// one the list has no room for gets the "busy" reply on this thread and is
// closed. When no thread can be started, prints "proxyError IO: " + the
// failure and closes the connection; any other failure prints "proxyError
// Some: " + the failure and passes on.
void handOnConnection(Socket socket, bool ready, const std::shared_ptr<const ConnectionHandlerContext>& context,
                      const HandOnLimits& limits, const std::shared_ptr<OpenConnections>& connections,
                      Console& console);

// The work of serving an accepted connection, as handOnConnection gives it
// to a thread: its label ("tws:handleconn" or "tws:notready") and the
// action, which holds the connection and its entry in the list of open
// connections. Empty when the list had no room and the connection got the
// "busy" reply here.
struct ConnectionWork {
  std::string label;
  std::function<void()> action;
};
ConnectionWork connectionWork(Socket socket, bool ready, const std::shared_ptr<const ConnectionHandlerContext>& context,
                              const HandOnLimits& limits, const std::shared_ptr<OpenConnections>& connections);

// Runs the server until a shutdown; failures pass to the caller. With
// stopSignals in the options, the first stop signal ends the server as the
// shutdown page does.
void runProxyServer(const Services& services, ServerOptions options, const DispatcherMaker& makeDispatcher,
                    RequestHandler chatHandler);

}  // namespace tarnwick
