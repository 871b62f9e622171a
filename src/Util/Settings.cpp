/*
 * Looks up named values behind one interface, either in the process environment or in a map
 * guarded by a mutex. Both return copies, so a caller's value does not change when the setting
 * does later.
 */
#include "Util/Settings.h"

#include <cstdlib>

namespace tarnwick {

std::optional<std::string> EnvironmentSettings::get(std::string_view name) const {
  // getenv needs a terminating NUL, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

MapSettings::MapSettings(std::map<std::string, std::string> values) : values_(values.begin(), values.end()) {}

MapSettings::MapSettings(std::initializer_list<std::pair<const std::string, std::string>> values)
    : values_(values.begin(), values.end()) {}

std::optional<std::string> MapSettings::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // The map's transparent std::less<> lets find take the view without building a string.
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MapSettings::set(const std::string& name, std::string value) {
  std::lock_guard lock(mutex_);
  values_[name] = std::move(value);
}

void MapSettings::unset(const std::string& name) {
  std::lock_guard lock(mutex_);
  values_.erase(name);
}

std::optional<std::string> get_env_setting(const Settings& settings, std::string_view name) {
  return settings.get(name);
}

}  // namespace tarnwick
