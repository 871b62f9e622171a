#include "TarnwickServer/Server.h"

#include <sys/socket.h>

#include <system_error>

#include "HardcodedGameStuff/DataFiles.h"
#include "Util/Paths.h"
#include "Util/Platform.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// The serial dispatcher's log record: the text-log queue for both log fields
// and the process-wide record; nothing else of it is read.
RefType serverLogRef(const LogChannels& logs) {
  return RefType{LogRefStuff{logs.textLogQueue(), logs.textLogQueue()}, ProcessingRefStuff{}, OtherRefStuff{},
                 false, logs.globalStuff()};
}

bool isIoFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error&) {
    return true;
  } catch (const TarnwickException& e) {
    return e.kind() == TarnwickException::Kind::Network;
  } catch (...) {
    return false;
  }
}

// The line that tells the player where to open the program in the browser.
std::string listeningLine(const Listener& listener) {
  std::string text = "INFO: Listening on ";
  const std::vector<std::string> addresses = listener.addresses();
  for (size_t i = 0; i < addresses.size(); ++i) text += (i == 0 ? "" : " and ") + addresses[i];
  return text + "; open " + listener.browserAddress() + " in the browser";
}

// The line that tells the player where the scripts and logs are.
std::string placesLine(const std::string& workingDirectory, const Settings& settings) {
  const std::string working = absoluteDirectory(workingDirectory);
  return "INFO: Scripts: " + working + "scripts/; text and parsed logs: " + working + "logs/info/ and " + working +
         "logs/parsed/; state, page-load and chat logs (TARNWICK_DIRECTORY): " +
         absoluteDirectory(base_directory(settings));
}

}  // namespace

struct ProxyServer::StopState {
  std::atomic<bool> requested{false};
  std::atomic<int> port{0};
};

// What the threads that take turns at accepting share. The listener and the
// warnings are used only by the thread that holds the accept role; the role
// passes on through fork_logged, whose lock orders one holder's use before
// the next one's.
struct ProxyServer::AcceptLoop {
  Services services;
  std::unique_ptr<Listener> listener;
  AcceptWarnings warnings;
  std::shared_ptr<const ConnectionHandlerContext> context;
  HandOnLimits limits;
  std::shared_ptr<OpenConnections> connections;
  std::shared_ptr<std::atomic<bool>> ready;
  std::shared_ptr<StopState> stop;
  std::shared_ptr<GlobalRefStuff> global;
  // Filled once when the loop ends: true, or the failure that ended it.
  Slot<bool> ended;

  bool stopping() const { return global->shutdownSignal.load() || stop->requested.load(); }

  // Ends the loop: no thread accepts any more.
  void end(std::exception_ptr failure) {
    if (failure) ended.fail(failure);
    else ended.set(true);
  }
};

namespace {

// Reports a failure of handing on an accepted connection: "proxyError IO: "
// for an I/O failure (the connection is dropped, the loop goes on), else
// "proxyError Some: "; true when the failure must end the loop.
bool passesOn(Console& console, const std::exception_ptr& failure) {
  if (isIoFailure(failure)) {
    console.printLine("proxyError IO: " + failureText(failure));
    return false;
  }
  console.printLine("proxyError Some: " + failureText(failure));
  return true;
}

void leadAcceptLoop(const std::shared_ptr<ProxyServer::AcceptLoop>& loop);

// Hands the accept role to another thread.
void passAcceptRole(const std::shared_ptr<ProxyServer::AcceptLoop>& loop) {
  fork_logged(loop->services.console, "tws:handleconn", [loop] { leadAcceptLoop(loop); });
}

// Runs a connection's work on this thread; its failure is reported as a
// thread of its own would report it.
void runWork(Console& console, const ConnectionWork& work) {
  try {
    work.action();
  } catch (...) {
    console.printLine("WARNING: " + work.label + " exception: " + failureText(std::current_exception()));
  }
}

// The accept role: waits for the next connection; once one is accepted,
// passes the role on and serves the connection on this thread. A
// connection beyond the limit gets the "busy" reply and the role stays;
// so does one accepted before the server is ready (handOnConnection).
// When the role cannot be passed on ("proxyError IO: "), the connection is
// closed unserved and the role stays.
void leadAcceptLoop(const std::shared_ptr<ProxyServer::AcceptLoop>& loop) {
  Console& console = loop->services.console;
  const auto accept = [&listener = *loop->listener] { return listener.acceptOnce(); };
  while (!loop->stopping()) {
    Socket socket;
    try {
      socket = acceptConnection(accept, console, loop->services.clock, loop->warnings);
    } catch (...) {
      return loop->end(std::current_exception());
    }
    if (loop->stopping()) break;  // the stop's own connection, or one that came with the stop
    if (!loop->ready->load()) {
      // The "still loading" reply goes to a thread of its own; the role stays.
      try {
        handOnConnection(std::move(socket), false, loop->context, loop->limits, loop->connections, console);
      } catch (...) {
        return loop->end(std::current_exception());
      }
      continue;
    }
    ConnectionWork work;
    try {
      work = connectionWork(std::move(socket), true, loop->context, loop->limits, loop->connections);
      if (!work.action) continue;
      passAcceptRole(loop);
    } catch (...) {
      if (passesOn(console, std::current_exception())) return loop->end(std::current_exception());
      continue;
    }
    return runWork(console, work);
  }
  loop->end(nullptr);
}

}  // namespace

ServerOptions defaultServerOptions(std::string workingDirectory, std::optional<std::string> portSetting,
                                   unsigned playerUmask) {
  return ServerOptions{std::move(workingDirectory), std::move(portSetting), updateDataFilesIfDue,
                       [playerUmask](const std::string& address) { launchBrowser(address, playerUmask); }};
}

bool shouldLaunchBrowser(const Settings& settings) {
  return get_env_setting(settings, "TARNWICK_LAUNCH_BROWSER") != std::optional<std::string>("0");
}

ProxyServer::ProxyServer(const Services& services, ServerOptions options, const DispatcherMaker& makeDispatcher,
                         RequestHandler chatHandler)
    : services_(services),
      logs_(startLogChannels(services, options.workingDirectory)),
      logDatabases_(std::make_shared<DatabaseFiles>(DatabaseFiles::Kind::PageLoad, services,
                                                    logs_->globalStuff()->storageStatus)),
      stateDatabases_(std::make_shared<DatabaseFiles>(DatabaseFiles::Kind::State, services,
                                                      logs_->globalStuff()->storageStatus)),
      sessions_(std::make_shared<SessionCache>(services, databaseFileWriter(logDatabases_),
                                               databaseFileWriter(stateDatabases_))),
      queues_(std::make_unique<RequestQueues>(services.console, serverLogRef(*logs_),
                                              makeDispatcher(sessionFinder(sessions_)), std::move(chatHandler))),
      ready_(std::make_shared<std::atomic<bool>>(false)),
      connectionTimeout_(networkOptionsFromSettings(services.settings).timeout),
      connections_(std::make_shared<OpenConnections>(options.maxConnections, kMaxHeldBodyBytes)),
      stop_(std::make_shared<StopState>()) {
  fork_logged(services.console, "tws:updatedatafiles",
              [update = std::move(options.updateDataFiles), global = logs_->globalStuff()] {
                if (update) update(*global);
              });
  auto listener = std::make_unique<Listener>(portFromSetting(options.portSetting));
  port_ = listener->port();
  const std::string browserAddress = listener->browserAddress();
  services.console.printLine(listeningLine(*listener));
  services.console.printLine(placesLine(options.workingDirectory, services.settings));
  auto context = std::make_shared<const ConnectionHandlerContext>(
      ConnectionHandlerContext{sessionFinder(sessions_),
                               [serial = queues_->serial()](RequestQueueItem item) {
                                 return serial->dispatch(std::move(item));
                               },
                               queues_->concurrent(),
                               logs_->textLogQueue(), logs_->discardQueue(), logs_->globalStuff(), port(),
                               options.requestTimeout, options.headTimeout, stopper()});
  stop_->port = port();
  loop_ = std::make_shared<AcceptLoop>(AcceptLoop{services, std::move(listener), AcceptWarnings{}, std::move(context),
                                                  HandOnLimits{connectionTimeout_, options.requestTimeout},
                                                  connections_, ready_, stop_, logs_->globalStuff(), {}});
  fork_logged(services.console, "tws:launchtarnwick",
              [ready = ready_, launch = std::move(options.launchBrowser), &settings = services.settings,
               address = browserAddress] {
                ready->store(true);
                if (launch && shouldLaunchBrowser(settings)) launch(address);
              });
}

ProxyServer::~ProxyServer() {
  // No thread accepts any more (run has returned, or never ran), so the
  // listening sockets can go.
  loop_->listener.reset();
  // The pages under way are answered and their rows queued before the
  // queues are run and the databases closed. A row waits at most the
  // network time limit for the status after its page, so one more such
  // limit after the last page is enough for every row; what is still
  // pending then is counted as lost.
  connections_->waitForNone(connectionTimeout_);
  ActivityCount& rows = globalStuff()->pageLogsPending;
  if (!rows.waitForNone(connectionTimeout_ + std::chrono::seconds(1)))
    services_.console.printLine("WARNING: " + std::to_string(rows.count()) +
                                " page-load rows were lost: their pages were still being logged when the stop "
                                "had waited " + std::to_string(connectionTimeout_.count()) +
                                " seconds (TARNWICK_NETWORK_TIMEOUT)");
  logs_->drain(kLogDrainTimeout);
}

std::function<void()> ProxyServer::stopper() const {
  return [stop = stop_] {
    stop->requested.store(true);
    try {
      // A connection of our own ends a wait in accept.
      openTCPConnection("127.0.0.1", stop->port.load(), std::chrono::seconds(1));
    } catch (...) {
      // The loop has ended already, or ends at the next connection.
    }
  };
}

void ProxyServer::run() {
  passAcceptRole(loop_);
  loop_->ended.get();  // a failure that ended the loop passes on
  // Taking no more connections means refusing them: one left in the
  // listening queue would wait for an answer that never comes.
  loop_->listener.reset();
  services_.console.printLine("Shutting down.");
}

namespace {

// What the list of open connections may do to a browser connection: shut
// its socket down (shutdown(2), never close: its own thread closes it)
// while it reads its head, and ask whether its browser has gone while it
// waits for its answer.
OpenConnections::Watch watchOf(const std::shared_ptr<TcpConn>& connection) {
  return {[fd = connection->socket().fd()] { ::shutdown(fd, SHUT_RDWR); },
          [connection] { return connection->connPeerGone(); }};
}

}  // namespace

ConnectionWork connectionWork(Socket socket, bool ready, const std::shared_ptr<const ConnectionHandlerContext>& context,
                              const HandOnLimits& limits, const std::shared_ptr<OpenConnections>& connections) {
  auto connection = std::make_shared<TcpConn>(std::move(socket), limits.timeout, "browser");
  std::shared_ptr<OpenConnections::Entry> entry = connections->admit(watchOf(connection));
  if (!entry) {
    // Taken without waiting, so that closing sends no reset over it.
    discardPendingInput(connection->socket(), kMaxHeadBytes);
    answerBusy(*connection);
    return {};
  }
  if (ready)
    return {"tws:handleconn", [context, connection, entry] { serveConnection(*context, *connection, entry.get()); }};
  return {"tws:notready", [connection, entry, requestTimeout = limits.requestTimeout] {
            answerNotReady(*connection, requestTimeout, entry.get());
          }};
}

void handOnConnection(Socket socket, bool ready, const std::shared_ptr<const ConnectionHandlerContext>& context,
                      const HandOnLimits& limits, const std::shared_ptr<OpenConnections>& connections,
                      Console& console) {
  try {
    ConnectionWork work = connectionWork(std::move(socket), ready, context, limits, connections);
    if (work.action) fork_logged(console, std::move(work.label), std::move(work.action));
  } catch (...) {
    if (passesOn(console, std::current_exception())) throw;
  }
}

void runProxyServer(const Services& services, ServerOptions options, const DispatcherMaker& makeDispatcher,
                    RequestHandler chatHandler) {
  StopSignals* const stopSignals = options.stopSignals;
  ProxyServer server(services, std::move(options), makeDispatcher, std::move(chatHandler));
  if (stopSignals) stopSignals->setStopAction(server.stopper());
  server.run();
}

}  // namespace tarnwick
