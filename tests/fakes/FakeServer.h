// Test helpers for end-to-end network tests: a temporary directory, a test
// certificate authority made with the openssl command, and the fake game
// server (tests/fakes/fake_game_server.py) run as a child process on
// 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Util/TempDir.h"

namespace tarnwick::testing {

// Runs a program (looked up in PATH, no shell) with its output discarded;
// fails the calling test's setup with an exception when it does not exit 0.
void runProgram(const std::vector<std::string>& argv);

// A certificate and its key, as PEM files.
struct CertFiles {
  std::string cert;
  std::string key;
};

// A test certificate authority and server certificates, made in a
// directory of their own.
class TestPki {
 public:
  TestPki();
  // The trusted root (give it to the client as SSL_CERT_FILE / caFile).
  const std::string& caFile() const { return caFile_; }
  // Names "localhost" and 127.0.0.1, issued by the trusted root.
  const CertFiles& good() const { return good_; }
  // Names only "elsewhere.invalid", issued by the trusted root.
  const CertFiles& wrongName() const { return wrongName_; }
  // Names "localhost" and 127.0.0.1, issued by a root the client does not trust.
  const CertFiles& untrusted() const { return untrusted_; }

 private:
  TempDir dir_;
  std::string caFile_;
  CertFiles good_, wrongName_, untrusted_;
};

// The fake game server as a child process; stopped (by its pid) on
// destruction.
class FakeServer {
 public:
  // Plain HTTP, or TLS with the given certificate. script names the fake in
  // tests/fakes/ to run: the game server, or fake_outside_hosts.py, which
  // adds the data-file hosts and the maker's site to it.
  explicit FakeServer(std::optional<CertFiles> tls = std::nullopt, const std::string& script = "fake_game_server.py");
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string baseUrl() const;
  // Every request received so far, byte for byte, in arrival order.
  std::vector<std::string> requests() const;
  // Changes the game's state: a GET of "/__control?" + query (see the fake).
  void control(const std::string& query) const;

 private:
  TempDir dir_;
  bool tls_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarnwick::testing
