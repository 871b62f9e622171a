/*
 * Starts a Python fake as a child process and gives tests its port, its recorded requests and a
 * control channel, along with freshly made certificates for TLS runs. The fake prints its port on
 * a pipe, which the constructor reads before it returns, so a constructed server can be connected
 * to. Requests come back through files the fake writes to a directory both sides know. The
 * certificates are made by running openssl, where a failing step throws.
 */
#include "fakes/FakeServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Brelm/HttpLowlevel.h"
#include "Util/Console.h"

extern char** environ;

namespace tarnwick::testing {
namespace fs = std::filesystem;

namespace {

// The pointers borrow the strings of argv, which must stay alive and unchanged until the spawn is
// done. The null at the end is the terminator that exec needs.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv with its stdout on stdoutFd (or /dev/null when -1).
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the new descriptor without close-on-exec, so the child keeps its standard output
  // while the pipe's own descriptors close in it.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Standard error is silenced together with standard output; with a descriptor given, it stays
  // the test's own, so a fake's traceback shows in the test log.
  if (stdoutFd < 0) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  std::vector<char*> args = argvPointers(argv);
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, and looks the program up in
  // PATH.
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// An EC key and a certificate request for subject/subjectAltName, signed
// by the CA in caCert/caKey.
CertFiles issue(const TempDir& dir, const std::string& name, const std::string& altNames, const std::string& caCert,
                const std::string& caKey) {
  CertFiles files{dir.file(name + ".pem"), dir.file(name + ".key")};
  const std::string csr = dir.file(name + ".csr"), ext = dir.file(name + ".ext");
  writeFile(ext, "subjectAltName=" + altNames + "\nbasicConstraints=CA:FALSE\n");
  runProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", files.key, "-out", csr, "-subj", "/CN=" + name});
  // The names come from the extension file because x509 -req does not copy extensions from the
  // request by default. The CA needs a serial number for each certificate, and -CAcreateserial
  // makes the serial file on first use.
  runProgram({"openssl", "x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-days", "2",
              "-out", files.cert, "-extfile", ext});
  return files;
}

CertFiles makeCa(const TempDir& dir, const std::string& name) {
  CertFiles files{dir.file(name + ".pem"), dir.file(name + ".key")};
  runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", files.key, "-out", files.cert, "-days", "2", "-subj", "/CN=" + name, "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return files;
}

}  // namespace

void runProgram(const std::vector<std::string>& argv) {
  const int status = waitFor(spawn(argv, -1));
  // A program ended by a signal counts as failed too. The message reads argv[1], so callers pass
  // at least one argument after the program's name.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
}

TestPki::TestPki() {
  const CertFiles ca = makeCa(dir_, "test-ca");
  const CertFiles otherCa = makeCa(dir_, "untrusted-ca");
  caFile_ = ca.cert;
  good_ = issue(dir_, "localhost", "DNS:localhost,IP:127.0.0.1", ca.cert, ca.key);
  wrongName_ = issue(dir_, "elsewhere", "DNS:elsewhere.invalid", ca.cert, ca.key);
  // The names are the same as in the good certificate, so the issuer is what a client that trusts
  // the first CA has to reject. The one above is the reverse case: right issuer, wrong name.
  untrusted_ = issue(dir_, "untrusted", "DNS:localhost,IP:127.0.0.1", otherCa.cert, otherCa.key);
}

FakeServer::FakeServer(std::optional<CertFiles> tls, const std::string& script) : tls_(tls.has_value()) {
  // The program ignores broken pipes; so must the tests that talk to peers.
  signal(SIGPIPE, SIG_IGN);
  fs::create_directory(fs::path(dir_.file("requests")));
  std::vector<std::string> argv{"python3", "-u", std::string(TARNWICK_SOURCE_DIR) + "/tests/fakes/" + script,
                                "--record-dir", (fs::path(dir_.file("requests"))).string()};
  if (tls) argv.insert(argv.end(), {"--tls", tls->cert, tls->key});
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn(argv, pipeFds[1]);
  // While our copy of the write end was open, the read below could not see the end of the pipe if
  // the fake died early.
  close(pipeFds[1]);
  // The first line is "PORT <n>". The wait is bounded so that a broken fake
  // fails the test instead of hanging it.
  std::string line;
  pollfd waiter{pipeFds[0], POLLIN, 0};
  // The line may come in pieces, so reading goes on until a newline. The 30 seconds bound each
  // wait, not the sum; a timeout or the end of output leaves the line as it is for the check
  // below.
  while (line.find('\n') == std::string::npos && poll(&waiter, 1, 30000) > 0) {
    char buffer[64];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  if (line.rfind("PORT ", 0) != 0) {
    kill(pid_, SIGKILL);
    waitFor(pid_);
    throw std::runtime_error("the fake game server did not start: " + line);
  }
  // The number starts after the five characters of "PORT ", and atoi stops at the newline: "PORT
  // 8123\n" gives 8123.
  port_ = std::atoi(line.c_str() + 5);
}

FakeServer::~FakeServer() {
  if (pid_ > 0) {
    // Waiting after the signal reaps the child, and it also means the fake has ended before dir_
    // is removed with its request files.
    kill(pid_, SIGTERM);
    waitFor(pid_);
  }
}

std::string FakeServer::baseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> FakeServer::requests() const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(dir_.file("requests"))))
    if (entry.path().extension() == ".http") files.push_back(entry.path());
  // Directory order is unspecified, so the files are sorted by name. This is text order, where
  // "10.http" comes before "2.http"; names must be padded to equal width to come out in the order
  // of arrival.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const fs::path& f : files) out.push_back(readFile(f));
  return out;
}

void FakeServer::control(const std::string& query) const {
  // The exchange below runs over a bare TCP connection, which a fake serving TLS would not
  // understand.
  if (tls_) throw std::runtime_error("control the plain fake");
  TcpConn conn(openTCPConnection("127.0.0.1", port_, std::chrono::seconds(10)), std::chrono::seconds(10), "fake");
  const Uri uri = parse_uri_or_fail(baseUrl() + "/__control?" + query);
  CapturingConsole console;
  const ExchangeResult result =
      sendHTTP(conn, makeRequest("test", std::nullopt, uri, std::nullopt).request, HttpVariant::PlainRules, console);
  // A stream error and a status other than 200 both end here, so a test does not go on with a fake
  // that missed its instruction.
  if (!std::holds_alternative<Response>(result) || std::get<Response>(result).code != 200)
    throw std::runtime_error("the fake refused /__control?" + query);
}

}  // namespace tarnwick::testing
