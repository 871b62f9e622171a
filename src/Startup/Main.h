// The program's start: the command line, the normal start of the proxy and
// bot-script mode. Everything here runs on the main thread, after the
// platform wrapper has made the resource directory the working directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Records/Records.h"
#include "Util/Platform.h"

namespace tarnwick {

// The script path when the arguments (without the program name) are exactly
// "--runbotscript" and a path (case-sensitive); nothing for any other
// command line, which starts the proxy.
std::optional<std::string> botScriptPath(const std::vector<std::string>& arguments);

// Whether workingDirectory + "scripts/process-page.lua" exists and is not a
// directory. workingDirectory is "" (the process's) or ends in "/".
bool requiredScriptsPresent(const std::string& workingDirectory);

// Creates cache, cache/data, cache/files, logs, logs/chat, logs/scripts,
// logs/info, logs/parsed and scripts/custom-autoload below the working
// directory, in this order, with their parents; existing ones are kept.
// Fails with std::system_error "cannot create the folder " + its absolute
// path + ": " + the cause.
void createWorkingDirectories(const std::string& workingDirectory);

// The normal start: without the required scripts, prints the two warning
// lines and creates nothing; with them, prints "INFO: Starting...",
// creates the working directories and removes leftover temporary files.
// Then checks the settings (badSetting) and the data folder
// (unusableDataFolder), makes private what earlier versions left open
// (makeOwnFilesPrivate, with the scripts only), and runs the proxy server on the port of
// TARNWICK_PORT until a shutdown (the shutdown page, or a stop signal when
// stopSignals is given), which opens the browser with playerUmask (the
// umask the player started the program with; by default the program's
// private one). Every
// failure of these steps prints one line "mainError: " + the failure,
// naming absolute paths. Returns the exit status: 0 after a shutdown, 1
// after a failure.
int startProxy(bool scriptsPresent, const Services& services, const std::string& workingDirectory,
               StopSignals* stopSignals = nullptr, unsigned playerUmask = kPrivateUmask);

// Bot-script mode: logs in to the game server with TARNWICK_BOT_LOGIN_NAME
// and TARNWICK_BOT_PASSWORD_HASH (the game server of TARNWICK_SERVER, else
// the built-in address) and runs the script file once with the request
// record a browser request gets. The session has no databases: using one
// fails with "dblogstuff" or "statestuff". A setting that cannot work or
// is missing (badSetting: both login settings are needed) or a data folder
// that cannot be used (unusableDataFolder) prints "mainError: " + why; a
// login that sets no cookie or a failing script prints an "ERROR: " line
// (a script file that is not there with the absolute path it was looked
// for at); each returns 1. Other failures (the log start, the login
// exchange) pass on. The log queues are drained before it returns or
// fails. Returns 0 after the run.
int botScriptMode(const std::string& scriptPath, const Services& services, const std::string& workingDirectory);

// realMain: runs the mode the command line selects and prints "INFO: Done!
// (main finished)" when the proxy has ended or the bot script has run.
// Returns the exit status. Bot-script failures not handled above pass on.
int realMain(const std::vector<std::string>& arguments, const Services& services,
             const std::string& workingDirectory = "", StopSignals* stopSignals = nullptr,
             unsigned playerUmask = kPrivateUmask);

}  // namespace tarnwick
