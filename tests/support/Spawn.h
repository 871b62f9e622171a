// Starting the built program, or a helper program, as a child process. The
// tests and the pipeline benchmark share these (no GoogleTest here).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

// This process's environment without its TARNWICK_ settings, PATH and the
// variables given (an inherited one would stand first and win, as
// SSL_CERT_FILE does), then the given pairs.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& settings);

// Where a child's standard output or error goes: into a file (created, or
// emptied when it exists) or onto a copy of a descriptor. Standard error
// sent to STDOUT_FILENO shares the child's standard output.
struct ChildOutput {
  static ChildOutput file(std::string path) { return ChildOutput{std::move(path), -1}; }
  static ChildOutput descriptor(int fd) { return ChildOutput{"", fd}; }
  std::string path;  // the file, when not empty
  int fd = -1;
};

// Starts argv[0] (an absolute path) with posix_spawn (no shell): standard
// input from /dev/null, standard output and error as given, and the
// environment given (nullptr: this process's). Throws std::runtime_error
// when the program cannot be started.
pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>* environment,
                 const ChildOutput& out, const ChildOutput& err);

// Lays out root/bin/tarnwick (a hard link to, or a copy of, builtBinary) and
// a fresh data-file update stamp in root/Resources/cache/data/, so that the
// program sees no update due and never reaches for the outside hosts.
void installProgram(const std::string& root, const std::string& builtBinary);

}  // namespace tarnwick::testing
