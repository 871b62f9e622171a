/*
 * Lays out a temp installation, starts a program in it and talks to it over TCP, so that tests see
 * it from outside. The tree comes first, because the running program's output files and the
 * opener's pipe are made inside it. The fake xdg-open writes the address into that pipe,
 * listeningPort takes the port from it, and the request helpers connect there. Reading the address
 * uses it up, so a test asks for the port once and keeps it. A pid_ of -1 means that the child has
 * been waited for, and the members that send signals check it first.
 */
#include "proxy/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Brelm/HttpLowlevel/TcpConn.h"
#include "Logging/LoggingFixture.h"
#include "support/Spawn.h"

namespace tarnwick::testing {
namespace fs = std::filesystem;

namespace {

constexpr int kWaitMilliseconds = 60000;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next step. The directory must already exist.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Waits until the descriptor is readable; false after the time limit.
bool waitReadable(int fd) {
  // A signal that interrupts poll starts the wait again instead of passing for the time limit. The
  // same wait serves the opener's pipe and the process descriptor, which becomes readable when the
  // process ends.
  pollfd waiter{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&waiter, 1, kWaitMilliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

ProgramTree::ProgramTree(bool scripts, bool logDirectory) {
  installProgram(dir_.path(), std::string(TARNWICK_BINARY_DIR) + "/bin/tarnwick");
  fs::create_directories(dir_.file("Resources/scripts"));
  fs::create_directories(dir_.file("fakebin"));
  if (scripts) writeFile(resources() + "scripts/process-page.lua", "return text\n");
  if (logDirectory) fs::create_directories(resources() + "logs/info");
  const std::string opener = dir_.file("fakebin/xdg-open");
  // The address is written as one line, and its newline is what openedUrl waits for.
  writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$TARNWICK_TEST_OPENED\"\n");
  // A file written through a stream is not executable, and the search through PATH would pass over
  // it.
  fs::permissions(opener, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void ProgramTree::copyDefaultScripts() const {
  fs::copy(std::string(TARNWICK_SOURCE_DIR) + "/scripts", resources() + "scripts",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

RunningProgram::RunningProgram(const ProgramTree& tree, const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& settings, const std::string& program) {
  // Objects alive at the same time have different addresses, so two programs in one tree keep
  // separate files and pipes.
  const std::string tag = std::to_string(reinterpret_cast<std::uintptr_t>(this));
  out_ = tree.path("out-" + tag + ".txt");
  err_ = tree.path("err-" + tag + ".txt");
  fifo_ = tree.path("opened-" + tag);
  if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // Held open for reading and writing, so the opener never waits for a
  // reader and the pipe never reports its end.
  openedFd_ = open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (openedFd_ < 0) throw std::runtime_error("cannot open the opener's pipe");

  std::map<std::string, std::string> all{
      {"TARNWICK_DIRECTORY", tree.baseDirectory()},
      {"TARNWICK_NETWORK_TIMEOUT", "30"},
      {"TARNWICK_TEST_OPENED", fifo_},
      {"PATH", tree.path("fakebin") + ":/usr/local/bin:/usr/bin:/bin"}};
  // Later values win: a test that passes TARNWICK_NETWORK_TIMEOUT as 1 replaces the 30 above.
  for (const auto& [name, value] : settings) all[name] = value;
  std::vector<std::string> environment = environmentWith(all);
  std::vector<std::string> argv{program.empty() ? tree.binary() : program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  pid_ = spawnChild(argv, &environment, ChildOutput::file(out_), ChildOutput::file(err_));
  // The descriptor makes the end of the process something poll can wait for with a time limit,
  // which waitpid does not offer.
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) throw std::runtime_error("pidfd_open failed");
}

RunningProgram::~RunningProgram() {
  // The check matters: kill with -1 would signal every process the test may signal. The waitpid
  // after it keeps a zombie from being left behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pidFd_ >= 0) close(pidFd_);
  if (openedFd_ >= 0) close(openedFd_);
  if (!fifo_.empty()) unlink(fifo_.c_str());
}

std::optional<std::string> RunningProgram::openedUrl() {
  std::string line;
  // The address may arrive in pieces, so they are joined until a newline is there. A read that
  // finds nothing adds nothing and the wait goes on.
  while (line.find('\n') == std::string::npos) {
    if (!waitReadable(openedFd_)) return std::nullopt;
    char buffer[256];
    const ssize_t got = read(openedFd_, buffer, sizeof buffer);
    if (got > 0) line.append(buffer, static_cast<size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

int RunningProgram::listeningPort() {
  const std::optional<std::string> url = openedUrl();
  // localhost with both loopbacks, 127.0.0.1 on a machine without IPv6.
  for (const std::string prefix : {"http://localhost:", "http://127.0.0.1:"})
    if (url && url->starts_with(prefix)) return std::stoi(url->substr(prefix.size()));
  ADD_FAILURE() << "the browser was not opened; output:\n" << readFile(out_) << readFile(err_);
  return 0;
}

bool RunningProgram::browserOpenedYet() const {
  pollfd waiter{openedFd_, POLLIN, 0};
  // Looks without reading, so a later openedUrl still gets the address.
  return poll(&waiter, 1, 0) > 0;
}

RunningProgram::Ending RunningProgram::waitForEnd() {
  if (pid_ <= 0) return {};
  const bool ended = waitReadable(pidFd_);
  // Past the time limit the program is killed, so the waitpid below has an end to collect and does
  // not block for good.
  if (!ended) kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgets the pid once it is collected, as the system may give the number to another process. A
  // second call then returns the default Ending.
  pid_ = -1;
  // An exit with status 3 gives {true, 3, 0}, a death by SIGTERM {true, -1, 15}, and a kill after
  // the time limit {false, -1, 9}.
  return {ended, WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

int RunningProgram::waitForExit() {
  const Ending ending = waitForEnd();
  return ending.byItself ? ending.exitStatus : -1;
}

void RunningProgram::sendSignal(int signal) const {
  if (pid_ > 0) kill(pid_, signal);
}

void RunningProgram::terminate() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  waitForExit();
}

std::vector<std::string> RunningProgram::outputLines() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(out_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool RunningProgram::waitForOutputLine(const std::string& line) const {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, out_.c_str(), IN_MODIFY) < 0) {
    if (watch >= 0) close(watch);
    throw std::runtime_error("cannot watch the program's output");
  }
  // The deadline is fixed once, so a program that keeps writing other lines cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
  bool found = false;
  while (true) {
    // Looked at after the watch began, so no write goes unnoticed.
    const std::vector<std::string> lines = outputLines();
    found = std::find(lines.begin(), lines.end(), line) != lines.end();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (found || left.count() <= 0) break;
    pollfd waiter{watch, POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      // Takes all queued events, or the next poll would return at once for writes already looked
      // at. The descriptor does not block, so the loop ends when the queue is empty.
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  close(watch);
  return found;
}

std::string RunningProgram::errorText() const { return readFile(err_); }

std::string readUntilClosed(const Socket& socket) {
  std::string answer;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the connection and a negative result an error such as a reset; both
    // return what has arrived so far.
    if (got <= 0) return answer;
    answer.append(buffer, static_cast<size_t>(got));
  }
}

std::string talkTo(int port, const std::string& rawRequest) {
  TcpConn conn(openTCPConnection("127.0.0.1", port, std::chrono::seconds(30)), std::chrono::seconds(30), "program");
  conn.connWriteBlock(rawRequest);
  conn.connFlush();
  return conn.connGetContents();
}

std::string requestTo(int port, const std::string& head, const std::string& body) {
  // The body "loginname=tester&password=" adds "Content-Length: 26"; an empty body adds no such
  // line.
  return talkTo(port, head + "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                          (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
                          body);
}

}  // namespace tarnwick::testing
