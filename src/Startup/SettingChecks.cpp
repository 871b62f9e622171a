/*
 * Tests the start settings against a table of rules and prepares the data folder. badSetting walks
 * the list that rules builds for the mode and reports the first fault. Most rules hand the value
 * to the same functions that read it later, wrapped in a settings object holding that one name, so
 * a fault is pinned to a single setting. A reader rejects by throwing, which accepted turns into
 * false. unusableDataFolder is separate and changes the disk, since it makes the folders it
 * checks.
 */
#include "Startup/SettingChecks.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "Brelm/HttpLowlevel/Connection.h"
#include "Brelm/HttpLowlevel/SslConn.h"
#include "Brelm/HttpLowlevel/Workers.h"
#include "TarnwickServer/Listener.h"
#include "Util/FolderCheck.h"
#include "Util/Mask.h"
#include "Util/Paths.h"
#include "Util/PrintedNotation.h"
#include "Util/Sites.h"
#include "Util/Uri.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// The folders below the data folder that the program writes in.
constexpr std::string_view kDataFolderKinds[] = {"state", "sqlite3 log", "sqlite3 chatlog"};

// One row of the table. name is a view, so the text behind it has to outlive the rule; expected
// completes the message after "expected ".
struct SettingRule {
  std::string_view name;
  std::string expected;
  // Whether the value works; a rule may also fail by throwing.
  std::function<bool(const std::string& value)> accepts;
  // Unset is a fault too.
  bool required = false;
  // The value is shown as the mask.
  bool secret = false;
};

// The setting alone, as the code that reads it would see it.
MapSettings only(std::string_view name, const std::string& value) { return MapSettings{{std::string(name), value}}; }

// The reading code's own check: what it rejects throws.
std::function<bool(const std::string&)> readableBy(std::string_view name,
                                                   std::function<void(const Settings&)> read) {
  // The return value is true whenever read comes back, so a rejection can only arrive as an
  // exception, which accepted catches.
  return [name, read = std::move(read)](const std::string& value) {
    read(only(name, value));
    return true;
  };
}

// The lambda keeps a reference to site, so pass an object that outlives the rule, such as the site
// constants used below.
SettingRule siteRule(const SiteSetting& site) {
  return SettingRule{site.name,
                     "an http:// or https:// address such as " + std::string(site.defaultValue),
                     [&site](const std::string& value) {
                       // The slash gives an address without a path one to parse. The parsed scheme
                       // keeps its colon, hence the comparison with "http:" below.
                       const std::optional<Uri> uri = parseAbsoluteUri(siteBase(only(site.name, value), site) + "/");
                       if (!uri || !uri->authority || (uri->scheme != "http:" && uri->scheme != "https:"))
                         return false;
                       // Called only for its exception: a host or port it cannot read rejects the
                       // value, and the result is dropped.
                       readAuthorityText(uri->authority->regName + uri->authority->port, 80);
                       return true;
                     }};
}

// What md5_hex gives: the game server digests exactly these characters.
bool isMd5Hex(const std::string& value) {
  // Upper-case digits fail, so "AB" followed by 30 zeros is refused although its length is right.
  return value.size() == 32 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The order here is the order of reporting, as badSetting stops at the first fault. The proxy gets
// 10 rules and bot-script mode 11: nine shared ones, plus the port or the two login settings.
std::vector<SettingRule> rules(SettingsUse use) {
  std::vector<SettingRule> out;
  out.push_back(siteRule(kGameServerSite));
  // portFromSetting signals a bad value with a negative number, so 0 has to pass.
  if (use == SettingsUse::Proxy)
    out.push_back({"TARNWICK_PORT", "a port number from 0 to 65535 (0: the system chooses one)",
                   [](const std::string& value) { return portFromSetting(value) >= 0; }});
  for (std::string_view name : {"TARNWICK_NETWORK_TIMEOUT", "TARNWICK_EXCHANGE_TIMEOUT"})
    out.push_back({name, "a whole number of seconds, 1 or more",
                   readableBy(name, [](const Settings& settings) { networkOptionsFromSettings(settings); })});
  out.push_back({"TARNWICK_USE_PROXY_SERVER", "a host name with an optional port, such as proxy.example:8080",
                 readableBy("TARNWICK_USE_PROXY_SERVER", [](const Settings& settings) { outboundProxy(settings); })});
  for (const SiteSetting* site : {&kMakerSite, &kUserScriptSite, &kFaxbotSite, &kDataRepositorySite})
    out.push_back(siteRule(*site));
  out.push_back({"SSL_CERT_FILE", "a PEM file of trusted root certificates that can be read",
                 readableBy("SSL_CERT_FILE", [](const Settings& settings) {
                   checkTrustedCertificates(networkOptionsFromSettings(settings));
                 })});
  if (use == SettingsUse::BotScript) {
    // Whatever is set passes; the rule exists for its required flag, which makes a missing name a
    // fault.
    out.push_back({"TARNWICK_BOT_LOGIN_NAME", "the login name of the bot's character",
                   [](const std::string&) { return true; }, true});
    // The two flags are required and secret, in that order; without the second, a mistyped hash
    // would be printed in the message.
    out.push_back({"TARNWICK_BOT_PASSWORD_HASH",
                   "32 lower-case hexadecimal digits (the MD5 hex digest of the password)", isMd5Hex, true, true});
  }
  return out;
}

// The value as it may be shown: a password of an address or of a user
// part masked.
std::string shownValue(const std::string& value) {
  return value.find("//") != std::string::npos ? maskTextPasswords(value) : maskUserInfoPassword(value);
}

// The setting's value as the line shows it, quoted.
std::string shownSetting(const SettingRule& rule, const std::string& value) {
  return quoteText(rule.secret ? std::string(kSecretMask) : shownValue(value));
}

bool accepted(const SettingRule& rule, const std::string& value) {
  try {
    // The reason inside an exception is dropped; the user sees the rule's expected text in its
    // place.
    return rule.accepts(value);
  } catch (...) {
    return false;
  }
}

}  // namespace

std::optional<std::string> badSetting(const Settings& settings, SettingsUse use) {
  for (const SettingRule& rule : rules(use)) {
    const std::optional<std::string> value = get_env_setting(settings, rule.name);
    // An unset setting without the required flag passes both tests and is skipped.
    if (!value && rule.required) return std::string(rule.name) + " is not set: expected " + rule.expected;
    if (value && !accepted(rule, *value))
      return std::string(rule.name) + " is " + shownSetting(rule, *value) + ": expected " + rule.expected;
  }
  return std::nullopt;
}

std::optional<std::string> unusableDataFolder(const Settings& settings) {
  const std::optional<std::string> value = get_env_setting(settings, "TARNWICK_DIRECTORY");
  const std::string named = value ? "TARNWICK_DIRECTORY is " + quoteText(*value) : "TARNWICK_DIRECTORY is not set";
  // Set but empty differs from unset, which falls back to the default folder; it is refused before
  // a path is built from it.
  if (value && value->empty()) return named + ": names no folder";
  std::vector<std::string> folders;
  try {
    // The data folder comes first, so a fault in it is reported before one in the folders below
    // it.
    folders.push_back(absoluteDirectory(base_directory(settings)));
    for (std::string_view kind : kDataFolderKinds)
      folders.push_back(absoluteDirectory(directory_path_text(settings, kind)));
  } catch (const TarnwickException& e) {
    return named + ": " + e.text();
  }
  // Stops at the first problem: if the second of the four folders fails, the first may already
  // have been made and the last two are not tried.
  for (const std::string& folder : folders)
    if (const std::optional<std::string> problem = makeUsableFolder(folder)) return named + ": " + *problem;
  return std::nullopt;
}

}  // namespace tarnwick
