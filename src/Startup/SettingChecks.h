// The check of the settings at start: every setting the program reads is
// looked at once, so that a value that cannot work is reported with what is
// expected before anything listens or logs in, not at the first page that
// needs it; the data folder is made and checked the same way. The settings
// are still read where they are used.
#pragma once

#include <optional>
#include <string>

#include "Util/Settings.h"

namespace tarnwick {

// Which settings a mode reads: the proxy all of them but the bot's login,
// bot-script mode all but the listening port.
enum class SettingsUse { Proxy, BotScript };

// The first setting whose value cannot work, as NAME + " is " + the quoted
// value (a password in it masked, the bot's password hash shown as the mask
// alone) + ": expected " + what it must be, or NAME + " is not set: expected
// " + what it must be for a setting the mode cannot do without; nothing when
// every setting is good. Checks the game server address, the listening port
// (proxy), the two time limits, the outbound proxy, the other sites'
// addresses, the trusted roots of SSL_CERT_FILE (loaded as a TLS connection
// loads them), and in bot-script mode the login name and the password hash
// (32 lower-case hexadecimal digits), both needed.
std::optional<std::string> badSetting(const Settings& settings, SettingsUse use);

// Whether the data folder (TARNWICK_DIRECTORY, else the default below HOME)
// can hold what the program writes there: makes the folder and its state/,
// logs/raw/ and logs/chat/ with their parents where missing, then checks
// that each is a folder this process may write (makeUsableFolder). The
// first problem as "TARNWICK_DIRECTORY is " + the quoted value (or "is not
// set") + ": " + what is wrong + ", at " + the absolute path where it is;
// an empty value names no folder ("TARNWICK_DIRECTORY is \"\": names no
// folder"). Nothing when all is usable.
std::optional<std::string> unusableDataFolder(const Settings& settings);

}  // namespace tarnwick
