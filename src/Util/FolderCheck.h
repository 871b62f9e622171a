// Whether a folder can hold the files this program writes there: asked at
// start for the data folder, and on every page for the state database's
// folder, so that a folder the player cannot use is named at once instead
// of the program writing nowhere.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// What keeps this process from making files in the folder now, as
// "<what is wrong>, at <path>": "no such folder", "not a folder", or
// "cannot be written (" + the system's reason + ")" (its mode, a read-only
// file system). Nothing when it can. Looks only; creates nothing.
std::optional<std::string> unusableFolder(const std::string& path);

// Makes the folder with its missing parents (createPrivateDirectories),
// then unusableFolder. What stops the making is told the same way: "not a
// folder, at " + the part of the path that is something else, or "cannot
// be made (" + the system's reason + "), at " + the folder that could not
// be made.
std::optional<std::string> makeUsableFolder(const std::string& path);

}  // namespace tarnwick
