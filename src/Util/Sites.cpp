/*
 * Strips every trailing "/"; a setting that is present but empty gives an empty base, not the
 * default.
 */
#include "Util/Sites.h"

namespace tarnwick {

std::string siteBase(const Settings& settings, const SiteSetting& site) {
  std::string base = get_env_setting(settings, site.name).value_or(std::string(site.defaultValue));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace tarnwick
