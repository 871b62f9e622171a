#include "TarnwickServer/Server.h"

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

ServerOptions defaultServerOptions(std::string workingDirectory, std::optional<std::string> portSetting) {
  return ServerOptions{std::move(workingDirectory), std::move(portSetting), updateDataFilesIfDue,
                       [](const std::string& address) { launchBrowser(address); }};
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
      requestTimeout_(options.requestTimeout),
      maxConnections_(options.maxConnections),
      connections_(std::make_shared<ActivityCount>()),
      stop_(std::make_shared<StopState>()) {
  fork_logged(services.console, "tws:updatedatafiles",
              [update = std::move(options.updateDataFiles), global = logs_->globalStuff()] {
                if (update) update(*global);
              });
  listener_ = std::make_unique<Listener>(portFromSetting(options.portSetting));
  services.console.printLine(listeningLine(*listener_));
  services.console.printLine(placesLine(options.workingDirectory, services.settings));
  context_ = std::make_shared<const ConnectionHandlerContext>(
      ConnectionHandlerContext{sessionFinder(sessions_),
                               [serial = queues_->serial()](const RequestQueueItem& item) {
                                 return serial->dispatch(item);
                               },
                               queues_->concurrent(),
                               logs_->textLogQueue(), logs_->discardQueue(), logs_->globalStuff(), port(),
                               options.requestTimeout});
  stop_->port = port();
  fork_logged(services.console, "tws:launchtarnwick",
              [ready = ready_, launch = std::move(options.launchBrowser), &settings = services.settings,
               address = listener_->browserAddress()] {
                ready->store(true);
                if (launch && shouldLaunchBrowser(settings)) launch(address);
              });
}

ProxyServer::~ProxyServer() {
  // The pages under way are answered and their rows queued before the
  // queues are run and the databases closed.
  const auto until = std::chrono::steady_clock::now() + connectionTimeout_;
  connections_->waitForNone(until - std::chrono::steady_clock::now());
  globalStuff()->pageLogsPending.waitForNone(until - std::chrono::steady_clock::now());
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
  const auto accept = [this] { return listener_->acceptOnce(); };
  while (!globalStuff()->shutdownSignal.load() && !stop_->requested.load()) {
    Socket socket = acceptConnection(accept, services_.console, services_.clock, acceptWarnings_);
    if (stop_->requested.load()) break;
    handOn(std::move(socket));
  }
  services_.console.printLine("Shutting down.");
}

void ProxyServer::handOn(Socket socket) {
  handOnConnection(std::move(socket), ready_->load(), context_,
                   HandOnLimits{connectionTimeout_, requestTimeout_, maxConnections_}, connections_,
                   services_.console);
}

void handOnConnection(Socket socket, bool ready, const std::shared_ptr<const ConnectionHandlerContext>& context,
                      const HandOnLimits& limits, const std::shared_ptr<ActivityCount>& connections,
                      Console& console) {
  try {
    std::optional<ActivityCount::Token> counted = connections->tryEnter(limits.maxConnections, connections);
    if (!counted) {
      // Taken without waiting, so that closing sends no reset over it.
      discardPendingInput(socket, kMaxHeadBytes);
      TcpConn connection(std::move(socket), limits.timeout, "browser");
      answerBusy(connection);
      return;
    }
    auto connection = std::make_shared<TcpConn>(std::move(socket), limits.timeout, "browser");
    auto token = std::make_shared<ActivityCount::Token>(std::move(*counted));
    if (ready) {
      fork_logged(console, "tws:handleconn",
                  [context, connection, token] { serveConnection(*context, *connection); });
    } else {
      fork_logged(console, "tws:notready", [connection, token, requestTimeout = limits.requestTimeout] {
        answerNotReady(*connection, requestTimeout);
      });
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (isIoFailure(failure)) {
      console.printLine("proxyError IO: " + failureText(failure));
      return;
    }
    console.printLine("proxyError Some: " + failureText(failure));
    throw;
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
