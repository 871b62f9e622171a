/*
 * Builds the folder and file paths the program writes to, layer by layer: a base folder from the
 * settings, a fixed sub-path looked up by kind, the creation of that folder, then a checked file
 * name. Each folder text ends in "/", so the layers join by plain concatenation. No result is kept
 * here, so each call asks the settings again.
 */
#include "Util/Paths.h"

#include <filesystem>

#include "Util/Files.h"
#include "Util/Settings.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

struct DirectoryKind {
  std::string_view kind;
  std::string_view subPath;
};

// The sub-paths have no leading "/" because the base directory already ends in one.
constexpr DirectoryKind kDirectoryKinds[] = {
    {"detailed log", "logs/detailed/"}, {"log", "logs/"},   {"sqlite3 chatlog", "logs/chat/"},
    {"sqlite3 log", "logs/raw/"},       {"state", "state/"},
};

}  // namespace

std::string base_directory(const Settings& settings) {
  std::string base;
  if (auto dir = get_env_setting(settings, "TARNWICK_DIRECTORY")) {
    // Taken as the root folder, it would spread the player's files over /.
    if (dir->empty()) throw InternalError("TARNWICK_DIRECTORY is empty: it names no folder");
    base = std::move(*dir);
  } else if (auto home = get_env_setting(settings, "HOME")) {
    base = *home + "/.tarnwick";
  } else {
    throw InternalError("Cannot determine the home directory: HOME is not set");
  }
  // back() needs a non-empty text: an empty setting has thrown above, and the HOME branch adds at
  // least "/.tarnwick".
  if (base.back() != '/') base.push_back('/');
  return base;
}

std::string absoluteDirectory(const std::string& directory) {
  std::filesystem::path path = std::filesystem::absolute(directory.empty() ? "." : directory).lexically_normal();
  std::string text = path.string();
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

std::string directory_path_text(const Settings& settings, std::string_view kind) {
  for (const auto& entry : kDirectoryKinds) {
    if (entry.kind == kind) return base_directory(settings) + std::string(entry.subPath);
  }
  throw InternalError("Invalid directory path type: " + std::string(kind));
}

std::string get_directory_path(const Settings& settings, std::string_view kind) {
  std::string path = directory_path_text(settings, kind);
  createPrivateDirectories(path);
  return path;
}

std::string get_file_path(const Settings& settings, std::string_view kind, std::string_view fileName) {
  // Checked before the directory is created, so a refused name leaves no new folder behind.
  const std::string name = checkFileNamePart(fileName);
  return get_directory_path(settings, kind) + name;
}

std::string checkFileNamePart(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    throw InternalError("Invalid file name: " + std::string(name));
  return std::string(name);
}

}  // namespace tarnwick
