// A process killed (SIGKILL) while it writes state variables leaves a state
// database that is intact and holds, in order, every write it had
// committed. The child is this test binary run again with a filter naming
// the child test and an environment variable that enables it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>

#include "State/StateTables.h"
#include "State/StateTestSupport.h"
#include "Util/TempDir.h"

extern char** environ;

namespace tarnwick {
namespace {

// "<database path>" + "\n" + "<file descriptor for the reports>"
constexpr const char* kChildSetting = "TARNWICK_STATE_CRASH_CHILD";
constexpr int kWritesBeforeKill = 300;

std::string variableName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "k%06d", i);
  return name;
}

// Large enough to span several database pages, so a torn write would show.
std::string valueOf(int i) { return std::to_string(i) + ":" + std::string(6000, static_cast<char>('a' + i % 26)); }

// Writes variables until it is killed, reporting each write once the
// writer has committed it.
TEST(StateCrashChild, WritesUntilKilled) {
  const char* setting = std::getenv(kChildSetting);
  if (setting == nullptr) GTEST_SKIP() << "runs only as the child of StateCrash";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string text(setting);
  const std::string path = text.substr(0, text.find('\n'));
  const int reportFd = std::stoi(text.substr(text.find('\n') + 1));

  CapturingConsole console;
  testing::StubStatus status;
  testing::StubServer server;
  testing::TestStateDb db(console, path);
  auto session = testing::StoreTest::newSession();
  CharacterStore store(StoreParts{*session, true, md5_hex("sess1"), status, db, server, console, "", nullptr});
  store.loadState();
  for (int i = 0; i < 20000; ++i) {
    store.setStateValue("session", variableName(i), valueOf(i));
    // Runs after the write on the writer thread, that is once it is committed.
    Slot<bool> committed;
    db.queue([reportFd, i, committed](Database&) mutable {
      const std::string line = std::to_string(i) + "\n";
      if (::write(reportFd, line.data(), line.size()) < 0) std::_Exit(3);
      committed.set(true);
    });
    if (i % 16 == 0) committed.get();  // keeps the queue short
  }
}

// Runs the child and returns its pid; its reports arrive on the pipe.
pid_t startChild(const std::string& dbPath, int reportFd) {
  const std::string setting = std::string(kChildSetting) + "=" + dbPath + "\n" + std::to_string(reportFd);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(setting.c_str()));
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=StateCrashChild.WritesUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the child");
  return pid;
}

TEST(StateCrash, AKilledWriterLeavesEveryCommittedWrite) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "character-Hero.state.sqlite3";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFD, 0), 0);  // the child inherits the writing end
  const pid_t child = startChild(path, fds[1]);
  ::close(fds[1]);

  // Read reports until enough writes are committed, then kill the child
  // in the middle of its next writes.
  int lastReported = -1;
  std::string pending;
  char buffer[256];
  while (lastReported + 1 < kWritesBeforeKill) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      lastReported = std::stoi(pending.substr(0, end));
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "the child ended before the kill";
  ASSERT_GE(lastReported + 1, kWritesBeforeKill);

  CapturingConsole console;
  Database db(path);
  EXPECT_EQ(query_db(console, db, "PRAGMA integrity_check;"), (std::vector<DbRow>{{"ok"}}));
  const std::string table = stateTableName("session", 5, 2, md5_hex("sess1"));
  const std::vector<DbRow> rows = query_db(console, db, "SELECT name, value FROM " + table + " ORDER BY name;");
  ASSERT_GT(rows.size(), static_cast<size_t>(lastReported));
  // Every write up to the last one present, in the order made, each whole.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at(0), variableName(static_cast<int>(i)));
    EXPECT_EQ(rows[i].at(1), valueOf(static_cast<int>(i))) << "torn value " << i;
  }
}

}  // namespace
}  // namespace tarnwick
