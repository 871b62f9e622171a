// Settings: named values looked up in the process environment in
// production and in a map in tests.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

class Settings {
 public:
  virtual ~Settings() = default;
  // The value at the time of the call; absent when unset. An empty value is
  // present and empty.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

class EnvironmentSettings final : public Settings {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

class MapSettings final : public Settings {
 public:
  MapSettings() = default;
  explicit MapSettings(std::map<std::string, std::string> values);
  // MapSettings({{"NAME", "value"}, ...}): a braced list of pairs. Without
  // this constructor GCC finds such a list ambiguous between the map
  // constructor and the (deleted) copy constructor.
  MapSettings(std::initializer_list<std::pair<const std::string, std::string>> values);
  std::optional<std::string> get(std::string_view name) const override;
  void set(const std::string& name, std::string value);
  void unset(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

// Looks the exact name up (case-sensitive).
std::optional<std::string> get_env_setting(const Settings& settings, std::string_view name);

}  // namespace tarnwick
