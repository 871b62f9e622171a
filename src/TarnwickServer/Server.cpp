#include "TarnwickServer/Server.h"

#include <system_error>

#include "Brelm/UtilTypes.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "Platform.h"
#include "Util/Paths.h"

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
      connectionTimeout_(networkOptionsFromSettings(services.settings).timeout) {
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
                               logs_->textLogQueue(), logs_->discardQueue(), logs_->globalStuff(), port()});
  fork_logged(services.console, "tws:launchtarnwick",
              [ready = ready_, launch = std::move(options.launchBrowser), &settings = services.settings,
               address = listener_->browserAddress()] {
                ready->store(true);
                if (launch && shouldLaunchBrowser(settings)) launch(address);
              });
}

ProxyServer::~ProxyServer() { logs_->drain(kLogDrainTimeout); }

void ProxyServer::run() {
  const auto accept = [this] { return listener_->acceptOnce(); };
  while (!globalStuff()->shutdownSignal.load()) handOn(acceptConnection(accept, services_.console, services_.clock));
  services_.console.printLine("Shutting down.");
}

void ProxyServer::handOn(Socket socket) {
  handOnConnection(std::move(socket), ready_->load(), context_, connectionTimeout_, services_.console);
}

void handOnConnection(Socket socket, bool ready, const std::shared_ptr<const ConnectionHandlerContext>& context,
                      std::chrono::seconds timeout, Console& console) {
  try {
    auto connection = std::make_shared<TcpConn>(std::move(socket), timeout, "browser");
    if (ready) {
      fork_logged(console, "tws:handleconn", [context, connection] { serveConnection(*context, *connection); });
    } else {
      fork_logged(console, "tws:notready", [connection] { answerNotReady(*connection); });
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
  ProxyServer server(services, std::move(options), makeDispatcher, std::move(chatHandler));
  server.run();
}

}  // namespace tarnwick
