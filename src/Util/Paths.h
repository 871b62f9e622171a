// The per-kind directories below the base directory, and the guard through
// which every file name built from outside data passes.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

class Settings;

// TARNWICK_DIRECTORY when set (read at every call), else HOME + "/.tarnwick";
// ends in "/". An empty TARNWICK_DIRECTORY, or neither setting:
// InternalError.
std::string base_directory(const Settings& settings);

// The directory as an absolute path ending in "/": "" is the current
// directory, a relative one is taken from the current directory; "." and
// ".." parts are resolved by text (links are kept).
std::string absoluteDirectory(const std::string& directory);

// The directory of a kind ("detailed log", "log", "sqlite3 chatlog",
// "sqlite3 log", "state"): base directory + its sub-path, ending in "/".
// Creates nothing. An unknown kind fails with InternalError
// "Invalid directory path type: " + kind.
std::string directory_path_text(const Settings& settings, std::string_view kind);

// directory_path_text, after creating the directory with its parents (at
// every call; an existing one is accepted). Creation failures throw the
// platform's error (std::filesystem::filesystem_error).
std::string get_directory_path(const Settings& settings, std::string_view kind);

// get_directory_path(kind) + fileName. The file name must be one plain path
// component (checkFileNamePart), so a name taken from the game server cannot
// lead outside the kind's directory.
std::string get_file_path(const Settings& settings, std::string_view kind, std::string_view fileName);

// Returns the name unchanged when it is a single, ordinary path component;
// fails with InternalError "Invalid file name: " + name when it is empty,
// "." or "..", or holds "/" or a NUL byte.
std::string checkFileNamePart(std::string_view name);

}  // namespace tarnwick
