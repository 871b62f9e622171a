/*
 * Chooses between two ways to run from the command line and turns the outcome into an exit status.
 * realMain hands over to botScriptMode or, through normalMode, to startProxy. Both stop early
 * unless startProblem finds nothing, and botLoginSettings relies on that check having passed. The
 * proxy path turns its own failures into one printed line and status 1, while the bot path lets
 * failures of the log start and of the login exchange escape to the caller. Console, clock and
 * settings are borrowed through Services, not owned here.
 */
#include "Startup/Main.h"

#include <filesystem>
#include <system_error>

#include "Brelm/Http/Login.h"
#include "Logging/LogChannels.h"
#include "Lua/PageScripts.h"
#include "Startup/SettingChecks.h"
#include "TarnwickServer/ConnectionHandler.h"
#include "TarnwickServer/Server.h"
#include "TarnwickServer/Sessions.h"
#include "Util/Files.h"
#include "Util/Paths.h"
#include "Util/PrivateFiles.h"
#include "Util/UtilTypes.h"
#include "proxy/Dispatcher.h"

namespace tarnwick {
namespace {

// Joined to the working directory by plain concatenation, so that prefix has to be empty or end in
// a slash: "/srv/" gives "/srv/cache", but "/srv" would give "/srvcache".
constexpr const char* kWorkingDirectories[] = {"cache",       "cache/data",   "cache/files",
                                               "logs",        "logs/chat",    "logs/scripts",
                                               "logs/info",   "logs/parsed",  "scripts/custom-autoload"};

// Drains the log queues when the scope ends, however it ends.
class LogDrain {
 public:
  explicit LogDrain(LogChannels& logs) : logs_(logs) {}
  LogDrain(const LogDrain&) = delete;
  LogDrain& operator=(const LogDrain&) = delete;
  ~LogDrain() { logs_.drain(kLogDrainTimeout); }

 private:
  // Borrowed, so the channels have to outlive this object.
  LogChannels& logs_;
};

// Building the writer does no harm; the InternalError comes only when something calls it. The text
// is moved into the closure, which therefore does not depend on the caller's string.
DbFileWriter failingWriter(std::string text) {
  return [text = std::move(text)](const std::string&, DbAction) { throw InternalError(text); };
}

// Stands in for the page functions until makeRef puts the real ones in
// place.
ProcessingRefStuff placeholderProcessing() {
  // Each function throws, so a call made through the unfinished record fails at once and does not
  // pass for an empty page or status.
  return ProcessingRefStuff{
      [](const RefType&, const Uri&, const std::optional<Params>&) -> Slot<PageOutcome> {
        throw InternalError("processing");
      },
      [](const RefType&, const Uri&, const std::optional<Params>&, bool) -> RawRetrieveResult {
        throw InternalError("processing");
      },
      [](const RefType&) -> ApiStatusSlot { throw InternalError("processing"); }};
}

struct BotLogin {
  std::string name;
  std::string passwordHash;
};

// The start check (badSetting) has found both set.
BotLogin botLoginSettings(const Settings& settings) {
  // value() throws std::bad_optional_access for an unset setting, so startProblem must have passed
  // with SettingsUse::BotScript; the Proxy use does not look at these two names.
  return BotLogin{get_env_setting(settings, "TARNWICK_BOT_LOGIN_NAME").value(),
                  get_env_setting(settings, "TARNWICK_BOT_PASSWORD_HASH").value()};
}

// What keeps the mode from starting: a setting that cannot work, then a
// data folder that cannot be used; nothing when it can start.
std::optional<std::string> startProblem(const Settings& settings, SettingsUse use) {
  // Goes first because the folder check creates folders: with a bad setting, the data folder is
  // left untouched.
  if (std::optional<std::string> bad = badSetting(settings, use)) return bad;
  return unusableDataFolder(settings);
}

// The note that says where a bot script that cannot be read was looked
// for; empty when the file is there.
std::string botScriptNotFoundNote(const std::string& scriptPath) {
  // The error_code form does not throw, so a path that cannot be examined counts as not there, as
  // does a directory. Run from "/srv", the script path "x/../bot.lua" is reported as
  // "/srv/bot.lua".
  std::error_code error;
  if (std::filesystem::is_regular_file(scriptPath, error)) return "";
  return " (the bot script was looked for at " + std::filesystem::absolute(scriptPath).lexically_normal().string() +
         ")";
}

// "INFO: Starting..." and the working directories, or the two warning
// lines without the required scripts.
void prepareStart(bool scriptsPresent, const Services& services, const std::string& workingDirectory) {
  Console& console = services.console;
  if (scriptsPresent) {
    console.printLine("INFO: Starting...");
    createWorkingDirectories(workingDirectory);
    removeLeftoverTempFiles(console, services.settings, workingDirectory);
  } else {
    console.printLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    console.printLine("         Did you unzip the files correctly?");
  }
}

int normalMode(const Services& services, const std::string& workingDirectory, StopSignals* stopSignals,
               unsigned playerUmask) {
  // The scripts are looked for once, and the answer travels as a flag, so the later steps of one
  // start cannot disagree about it.
  return startProxy(requiredScriptsPresent(workingDirectory), services, workingDirectory, stopSignals, playerUmask);
}

}  // namespace

std::optional<std::string> botScriptPath(const std::vector<std::string>& arguments) {
  // "--runbotscript" without a path, or with a further argument after the path, does not match and
  // so starts the proxy.
  if (arguments.size() == 2 && arguments[0] == "--runbotscript") return arguments[1];
  return std::nullopt;
}

bool requiredScriptsPresent(const std::string& workingDirectory) {
  std::error_code error;
  // Follows symbolic links, so a link to a regular file counts as present. A missing file and a
  // failed lookup both end as false, not as an exception.
  const auto status = std::filesystem::status(workingDirectory + "scripts/process-page.lua", error);
  return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

void createWorkingDirectories(const std::string& workingDirectory) {
  for (const char* directory : kWorkingDirectories) {
    const std::string path = absoluteDirectory(workingDirectory + directory);
    try {
      createPrivateDirectories(path);
    } catch (const std::filesystem::filesystem_error& e) {
      // Rethrown with the folder's absolute path in front; std::system_error appends the cause
      // from the code itself. Other exception types pass through unchanged.
      throw std::system_error(e.code(), "cannot create the folder " + path);
    }
  }
}

int startProxy(bool scriptsPresent, const Services& services, const std::string& workingDirectory,
               StopSignals* stopSignals, unsigned playerUmask) {
  try {
    // Absolute, so that every path a failure names is.
    const std::string working = absoluteDirectory(workingDirectory);
    // Runs before the settings are checked, so the working directories may already exist when a
    // bad setting ends the start. Missing scripts only cause a warning here; the steps below still
    // run.
    prepareStart(scriptsPresent, services, working);
    if (const std::optional<std::string> bad = startProblem(services.settings, SettingsUse::Proxy)) {
      services.console.printLine("mainError: " + *bad);
      return 1;
    }
    // Once the data folder is known to be usable.
    if (scriptsPresent) makeOwnFilesPrivate(services.console, services.settings, working);
    // startProblem has tested this value only if it is set; an unset port is passed on as nothing
    // for defaultServerOptions to deal with.
    const std::optional<std::string> port = get_env_setting(services.settings, "TARNWICK_PORT");
    ServerOptions options = defaultServerOptions(working, port, playerUmask);
    options.stopSignals = stopSignals;
    runProxyServer(services, std::move(options), makeRequestDispatcher, makeChatHandler());
    return 0;
  } catch (...) {
    // Also reached by failures of prepareStart, such as a folder that cannot be created, so the
    // caller gets a status and no exception.
    services.console.printLine("mainError: " + failureText(std::current_exception()));
    return 1;
  }
}

int botScriptMode(const std::string& scriptPath, const Services& services, const std::string& workingDirectory) {
  Console& console = services.console;
  if (const std::optional<std::string> bad = startProblem(services.settings, SettingsUse::BotScript)) {
    console.printLine("mainError: " + *bad);
    return 1;
  }
  const BotLogin login = botLoginSettings(services.settings);
  const std::unique_ptr<LogChannels> logs = startLogChannels(services, workingDirectory);
  // Declared after logs, so it is destroyed first: the queues are drained while the channels still
  // exist, on every return and exception below.
  const LogDrain drain(*logs);
  // Scripts run without databases, so both writers are ones that throw when used.
  const ServerSessionType session =
      makeServerSession(failingWriter("dblogstuff"), failingWriter("statestuff"), console, services.clock);
  const Uri baseUri = gameServerBaseUri(gameServerBaseUrl(services.settings));
  const std::string userAgent = serverUserAgent(std::nullopt) + " BotScript/0.1 (" + scriptPath + ")";
  // Exceptions from the login are not caught here. An empty result means the exchange went through
  // but gave no cookie, which is handled separately below.
  std::optional<std::string> cookie =
      loginToServer(LoginContext{userAgent, baseUri}, login.name, login.passwordHash, services);
  if (!cookie) {
    console.printLine("ERROR: Bot login failed: the game server set no cookie (check TARNWICK_BOT_LOGIN_NAME "
                      "and TARNWICK_BOT_PASSWORD_HASH).");
    return 1;
  }
  // The cookie is moved out here and must not be read from the local variable afterwards.
  const ConnectionType connection{std::move(cookie), userAgent, baseUri, session.pageLastRequestEnd, "b",
                                  session.pageRequestChannel};
  const RefType base{LogRefStuff{logs->discardQueue(), logs->textLogQueue()}, placeholderProcessing(),
                     OtherRefStuff{connection, session.serverSessionData}, false, logs->globalStuff()};
  try {
    // A script can fail in two ways: as a returned ScriptFailure, which may carry a traceback to
    // print, or as an exception, caught below. Both end in status 1.
    if (const std::optional<ScriptFailure> failure = run_bot_script(makeRef(base), scriptPath)) {
      console.printLine("ERROR: Bot script failed: " + failure->message + botScriptNotFoundNote(scriptPath));
      if (!failure->traceback.empty()) console.printLine(failure->traceback);
      return 1;
    }
  } catch (...) {
    console.printLine("ERROR: Bot script failed: " + failureText(std::current_exception()) +
                      botScriptNotFoundNote(scriptPath));
    return 1;
  }
  return 0;
}

int realMain(const std::vector<std::string>& arguments, const Services& services,
             const std::string& workingDirectory, StopSignals* stopSignals, unsigned playerUmask) {
  int status = 0;
  if (const std::optional<std::string> script = botScriptPath(arguments)) {
    status = botScriptMode(*script, services, workingDirectory);
    // A failed bot run leaves before the closing line. The proxy branch has no such exit, so the
    // line is printed there even after status 1.
    if (status != 0) return status;
  } else {
    status = normalMode(services, workingDirectory, stopSignals, playerUmask);
  }
  services.console.printLine("INFO: Done! (main finished)");
  return status;
}

}  // namespace tarnwick
