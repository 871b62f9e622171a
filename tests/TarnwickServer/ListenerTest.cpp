// The listening socket: the port setting, a port in use, and accept
// failures that pass.
#include "TarnwickServer/Listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "Util/UtilTypes.h"
#include "support/Ipv6Loopback.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each setting either yields an exact port or must throw. The accepted forms are uneven: a leading
// space or a trailing newline passes, while a trailing space, trailing letters, a minus sign or an
// empty string is refused. An unset value is not the same as an empty one: it gives the default
// 18481.
TEST(Listener, PortSettingTable) {
  struct Case {
    std::optional<std::string> value;
    int port;  // -1: refused
  };
  // The edges of the range are 0 and 65535, both accepted. 65536 is one too many, and the
  // twenty-digit value checks that a number too large for an int is refused in the same way.
  const Case cases[] = {
      {std::nullopt, 18481}, {"8080", 8080}, {" 8080", 8080}, {"8080\n", 8080}, {"0", 0},     {"65535", 65535},
      {"word", -1},          {"", -1},       {"8080 ", -1},   {"80x", -1},      {"-1", -1},   {"65536", -1},
      {"99999999999999999999", -1},
  };
  for (const Case& c : cases) {
    const std::string shown = c.value.value_or("unset");
    if (c.port >= 0) {
      EXPECT_EQ(portFromSetting(c.value), c.port) << shown;
      continue;
    }
    try {
      portFromSetting(c.value);
      ADD_FAILURE() << "accepted " << shown;
    } catch (const TarnwickException& e) {
      // The prefix stops at the opening quote because the text after it differs from case to case.
      EXPECT_THAT(e.display(), ::testing::StartsWith("Internal error: Invalid port number in TARNWICK_PORT: \""))
          << shown;
    }
  }
}

TEST(Listener, ListensOnLoopbackAndAPortInUseIsAClearError) {
  // Port 0 lets the system pick a free port, so the test cannot collide with a running program;
  // port() then reports the number really bound.
  const Listener first(0);
  ASSERT_GT(first.port(), 0);
  try {
    const Listener second(first.port());
    ADD_FAILURE() << "two listeners on one port";
  } catch (const TarnwickException& e) {
    EXPECT_THAT(e.display(), HasSubstr("Network error: cannot listen on 127.0.0.1 port " +
                                       std::to_string(first.port()) + ": Address already in use"));
    EXPECT_THAT(e.display(), HasSubstr("TARNWICK_PORT"));
  }
  // The client can connect before acceptOnce() runs because the system completes connections to a
  // listening socket on its own, so one thread is enough.
  const Socket client = openTCPConnection("127.0.0.1", first.port(), 10s);
  std::variant<Socket, int> accepted = first.acceptOnce();
  ASSERT_TRUE(std::holds_alternative<Socket>(accepted));
  EXPECT_TRUE(std::get<Socket>(accepted).valid());
}

// Whichever loopback address the browser takes for "localhost" reaches the
// listener, and no other program can take the port on either address.
TEST(Listener, ListensOnBothLoopbacksAtOnePort) {
  const Listener listener(0);
  const int port = listener.port();
  ASSERT_TRUE(listener.listensOnIpv6()) << "this machine has ::1";
  EXPECT_EQ(listener.browserAddress(), "http://localhost:" + std::to_string(port) + "/");
  EXPECT_EQ(listener.addresses(), (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/",
                                                            "http://[::1]:" + std::to_string(port) + "/"}));
  // Both clients connect before the first accept and stay open in the array, so the loop must find
  // two waiting connections. Their order is not checked.
  const Socket clients[] = {testing::connectToIpv6(port), openTCPConnection("127.0.0.1", port, 10s)};
  for (size_t i = 0; i < std::size(clients); ++i) {
    std::variant<Socket, int> accepted = listener.acceptOnce();
    ASSERT_TRUE(std::holds_alternative<Socket>(accepted)) << i;
  }
  const std::variant<Socket, int> squatter = testing::listenOnIpv6Loopback(port);
  ASSERT_TRUE(std::holds_alternative<int>(squatter)) << "another program took [::1] port " << port;
  EXPECT_EQ(std::get<int>(squatter), EADDRINUSE);
}

TEST(Listener, APortHeldOnIpv6LoopbackFailsTheStart) {
  // The squatter holds only the IPv6 side and must outlive the try block, since closing it would
  // free the port. Failing on one address has to fail the whole constructor, and the message must
  // name [::1].
  std::variant<Socket, int> squatter = testing::listenOnIpv6Loopback(0);
  ASSERT_TRUE(std::holds_alternative<Socket>(squatter));
  const int port = testing::boundPort(std::get<Socket>(squatter));
  try {
    const Listener listener(port);
    ADD_FAILURE() << "listened beside another program on [::1] port " << port;
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.display(), "Network error: cannot listen on [::1] port " + std::to_string(port) +
                               ": Address already in use (another program uses this port; choose another with "
                               "TARNWICK_PORT)");
  }
}

TEST(Listener, PassingAcceptFailuresAreRetriedAfterAPause) {
  struct Case {
    int error;
    bool retried;
  };
  const Case cases[] = {{ECONNABORTED, true}, {EINTR, true},  {EMFILE, true},  {ENFILE, true},
                        {ENOBUFS, true},      {EBADF, false}, {EINVAL, false}, {ENOTSOCK, false}};
  for (const Case& c : cases) {
    CapturingConsole console;
    ManualClock clock(makeUtcTimestamp(2012, 1, 1, 0, 0, 0));
    // Two equal failures come before a success, so a retried case has to pause twice.
    std::deque<int> failures{c.error, c.error};
    const auto accept = [&failures]() -> std::variant<Socket, int> {
      if (failures.empty()) return newTCPSocket();
      const int error = failures.front();
      failures.pop_front();
      return error;
    };
    const std::string text = std::strerror(c.error);
    AcceptWarnings warnings;
    if (c.retried) {
      EXPECT_TRUE(acceptConnection(accept, console, clock, warnings).valid()) << text;
      // Two failures leave one line, as the second comes within a second of the first.
      EXPECT_EQ(console.lines(), std::vector<std::string>(1, "WARNING: accept failed: " + text + "; trying again"));
      // Each pause is 100 ms on the manual clock, so two of them move it by 200000 microseconds.
      EXPECT_EQ(clock.now(), makeUtcTimestamp(2012, 1, 1, 0, 0, 0, 200000)) << text;
    } else {
      try {
        acceptConnection(accept, console, clock, warnings);
        ADD_FAILURE() << "went on after " << text;
      } catch (const TarnwickException& e) {
        EXPECT_EQ(e.display(), "Network error: accept: " + text);
      }
      // An error that is not retried is reported by the exception alone, without a warning.
      EXPECT_TRUE(console.lines().empty());
    }
  }
}

// A lasting failure (out of descriptors) prints at most one warning a
// second, across accepts too; the pause between tries stays short.
TEST(Listener, LastingAcceptFailurePrintsAtMostOneWarningASecond) {
  struct Case {
    std::vector<int> failuresPerAccept;
    size_t warnings;
  };
  // With 100 ms between tries, failures 1, 11, 21 and 31 fall on whole seconds and print. So 10
  // failures give one warning, 11 give two and 25 give three; {3, 0, 30} makes 33 in all and gives
  // four. The 0 is an accept that succeeds at once.
  const Case cases[] = {{{1}, 1}, {{10}, 1}, {{11}, 2}, {{25}, 3}, {{5, 5}, 1}, {{5, 6}, 2}, {{3, 0, 30}, 4}};
  for (const Case& c : cases) {
    CapturingConsole console;
    ManualClock clock(makeUtcTimestamp(2012, 1, 1, 0, 0, 0));
    // The clock and this state are shared by all accepts of a case; made anew for each accept, {5,
    // 5} would print two warnings instead of one.
    AcceptWarnings warnings;
    size_t tries = 0;
    for (int failures : c.failuresPerAccept) {
      int left = failures;
      const auto accept = [&left]() -> std::variant<Socket, int> {
        if (left == 0) return newTCPSocket();
        --left;
        return EMFILE;
      };
      EXPECT_TRUE(acceptConnection(accept, console, clock, warnings).valid());
      tries += static_cast<size_t>(failures);
    }
    EXPECT_EQ(console.lines().size(), c.warnings) << tries << " failures";
  }
}

}  // namespace
}  // namespace tarnwick
