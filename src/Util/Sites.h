// The base addresses of the outside hosts the program talks to. Each is a
// setting with a built-in default, so that a player can point the program
// elsewhere and tests point every host at a fake on 127.0.0.1.
#pragma once

#include <string>
#include <string_view>

#include "Util/Settings.h"

namespace tarnwick {

struct SiteSetting {
  std::string_view name;          // the environment variable
  std::string_view defaultValue;  // scheme and host, no trailing "/"
};

// The game server; the connection handler adds the trailing "/".
inline constexpr SiteSetting kGameServerSite{"TARNWICK_SERVER", "http://www.brelm.example"};
// The maker's web site: the latest version, the ascension-log upload and
// its viewing pages, and three data files.
inline constexpr SiteSetting kMakerSite{"TARNWICK_SITE", "http://www.tarnwick.example"};
// The user-script site, the fax-bot site and the Dunmarsh source
// repository: sources of the game's data files.
inline constexpr SiteSetting kUserScriptSite{"TARNWICK_USERSCRIPT_SITE", "http://userscripts.example"};
inline constexpr SiteSetting kFaxbotSite{"TARNWICK_FAXBOT_SITE", "http://faxbot.example"};
inline constexpr SiteSetting kDataRepositorySite{"TARNWICK_DATA_REPOSITORY", "http://dunmarsh.example"};

// The setting's value when set (a trailing "/" removed), else the default.
std::string siteBase(const Settings& settings, const SiteSetting& site);

}  // namespace tarnwick
