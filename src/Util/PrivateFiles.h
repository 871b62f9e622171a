// At start: what earlier versions of the program left open to other local
// users (folders 0755, databases and logs 0644, made under the usual umask)
// becomes the player's alone, as everything the program makes now is.
#pragma once

#include <string>

namespace tarnwick {

class Console;
class Settings;

// Takes the group's and other users' permissions off the program's own
// folders and files that the player owns: the data folder itself
// (base_directory; not what else it holds), and everything below its
// state/ and logs/ and below the working directory's logs/ and cache/
// (workingDirectory is "" or ends in "/"): the databases with their side
// files, the text logs, the parsed logs and the data files. The player's
// scripts are never touched. Only folders and plain files are changed,
// and links below those folders are not followed. A data folder that is
// no folder of the program's own (the root folder, the home folder, or a
// shared folder with the sticky bit, such as /tmp) keeps its mode.
// Prints "INFO: other users could open " + folder + " or what is in it;
// made it yours alone" once for each folder whose own mode or whose files'
// modes it changed, and "WARNING: cannot make " + path + " yours alone: " +
// the cause for a mode it cannot change. A folder that is missing or
// cannot be read is passed over.
void makeOwnFilesPrivate(Console& console, const Settings& settings, const std::string& workingDirectory);

}  // namespace tarnwick
