// Runs the built program as a separate process in a temp tree laid out as
// installed: bin/tarnwick (a hard link to, or a copy of, the built binary)
// beside Resources/, which becomes its working directory. A fake
// "xdg-open" first in PATH reports the address the program opens the
// browser on, which tells a test that the program is listening.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Brelm/HttpLowlevel/TcpConn.h"
#include "Util/TempDir.h"

namespace tarnwick::testing {

class ProgramTree {
 public:
  // Resources/ holds scripts/process-page.lua when `scripts` is set, and
  // the directory logs/info when `logDirectory` is set; cache/data/ holds a
  // fresh data-file update stamp.
  ProgramTree(bool scripts, bool logDirectory);
  std::string binary() const { return dir_.file("bin/tarnwick"); }
  // The working directory of the program, ending in "/".
  std::string resources() const { return dir_.file("Resources/"); }
  // TARNWICK_DIRECTORY of the program, ending in "/".
  std::string baseDirectory() const { return dir_.file("base/"); }
  std::string path(const std::string& name) const { return dir_.file(name); }
  // Copies the default scripts of the source tree into Resources/scripts,
  // replacing files of the same name.
  void copyDefaultScripts() const;

 private:
  TempDir dir_;
};

class RunningProgram {
 public:
  // Starts the program with the arguments. Its environment is the test's
  // own without any TARNWICK_ setting, then TARNWICK_DIRECTORY,
  // TARNWICK_NETWORK_TIMEOUT (30) and PATH (the fake opener first), then the
  // given settings, which replace inherited variables of the same name.
  // Standard output and error go to files of the tree. `program` (an
  // absolute path) stands in place of the tree's binary when given, for a
  // tool that starts the program itself.
  RunningProgram(const ProgramTree& tree, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& settings, const std::string& program = "");
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  // Ends the program (by its pid) when it still runs.
  ~RunningProgram();

  // The address the browser was opened on; waits up to 60 seconds.
  std::optional<std::string> openedUrl();
  // The port of that address; fails the test when none came.
  int listeningPort();
  // Whether the browser has been opened by now (no waiting).
  bool browserOpenedYet() const;
  // Waits up to 60 seconds for the end: the exit status, or -1 when the
  // program did not end by itself (it is then ended).
  int waitForExit();
  // How the program ended: by itself or ended by the test after the wait,
  // with its exit status or the signal that ended it (0 when none).
  struct Ending {
    bool byItself = false;
    int exitStatus = -1;
    int signal = 0;
  };
  // Waits up to 60 seconds for the end; ends the program when it has not.
  Ending waitForEnd();
  // Ends the program with SIGTERM and waits for it.
  void terminate();
  // Sends the signal to the program (by its pid) and returns at once.
  void sendSignal(int signal) const;
  // The program's process id while it runs (-1 once it has been waited for).
  pid_t pid() const { return pid_; }

  std::vector<std::string> outputLines() const;
  // Waits up to 60 seconds, woken by each write to the standard output,
  // until it holds the line; false when it did not come.
  bool waitForOutputLine(const std::string& line) const;
  std::string errorText() const;

 private:
  std::string out_;
  std::string err_;
  std::string fifo_;
  int openedFd_ = -1;  // read end of the fake opener's pipe
  pid_t pid_ = -1;
  int pidFd_ = -1;
};

// What arrives on the socket up to the end of the connection or its reset.
std::string readUntilClosed(const Socket& socket);

// One request sent on a new connection to 127.0.0.1:port; the answer up to
// the end of the connection.
std::string talkTo(int port, const std::string& rawRequest);
// talkTo with the head (the request line and header lines, each ended by
// CRLF), then a Host naming 127.0.0.1:port, a Content-Length when there is
// a body, the empty line and the body.
std::string requestTo(int port, const std::string& head, const std::string& body = "");

}  // namespace tarnwick::testing
