/*
 * Prepares and starts child processes through posix_spawn. environmentWith builds a list of
 * NAME=value strings that spawnChild can take as the child's whole environment, and installProgram
 * lays out a folder with a program to start. spawnChild does not wait for the child: the caller
 * gets the pid and has to reap it.
 */
#include "support/Spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "HardcodedGameStuff/DataFileStamps.h"
#include "Util/Clock.h"
#include "Util/Identification.h"

extern char** environ;

namespace tarnwick::testing {
namespace fs = std::filesystem;

namespace {

// The result points into the strings' own buffers and ends with the null that posix_spawn expects,
// so texts must outlive it and stay unchanged while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& settings) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.starts_with("TARNWICK_") || text.starts_with("PATH=")) continue;
    // The name is the part before the first '='. With SSL_CERT_FILE in settings, an inherited
    // SSL_CERT_FILE=/a is skipped here and the given value is added below.
    if (settings.contains(text.substr(0, text.find('=')))) continue;
    out.push_back(text);
  }
  for (const auto& [name, value] : settings) out.push_back(name + "=" + value);
  return out;
}

pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>* environment,
                 const ChildOutput& out, const ChildOutput& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // In order: standard error may be sent onto the standard output just set.
  for (const auto& [output, target] : {std::pair{&out, STDOUT_FILENO}, std::pair{&err, STDERR_FILENO}}) {
    if (!output->path.empty())
      posix_spawn_file_actions_addopen(&actions, target, output->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else
      posix_spawn_file_actions_adddup2(&actions, output->fd, target);
  }
  // posix_spawn takes arrays of char*, not const char*, so both lists are copied. The copies stay
  // alive until the call has returned.
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  std::vector<std::string> variables = environment != nullptr ? *environment : std::vector<std::string>{};
  std::vector<char*> envp = pointers(variables);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno. It takes argp[0] as a path and
  // does not search PATH.
  const int error =
      posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environment != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void installProgram(const std::string& root, const std::string& builtBinary) {
  const fs::path bin = fs::path(root) / "bin";
  fs::create_directories(bin);
  std::error_code linkFailed;
  // A hard link cannot cross file systems, so a failure is caught in the error code and answered
  // with a copy.
  fs::create_hard_link(builtBinary, bin / "tarnwick", linkFailed);
  if (linkFailed) fs::copy_file(builtBinary, bin / "tarnwick");
  const fs::path data = fs::path(root) / "Resources" / "cache" / "data";
  fs::create_directories(data);
  std::ofstream stamp(data / "last_update", std::ios::binary | std::ios::trunc);
  stamp << printStamp({program_user_agent(), SystemClock().now()});
  if (!stamp) throw std::runtime_error("cannot write " + (data / "last_update").string());
  // Private, as the program makes its own folders and files: else its start
  // reports that it made them so.
  for (const fs::path& folder : {data.parent_path(), data}) fs::permissions(folder, fs::perms::owner_all);
  fs::permissions(data / "last_update", fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace tarnwick::testing
