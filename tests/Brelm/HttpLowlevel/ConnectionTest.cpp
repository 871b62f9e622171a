/*
 * Pins down the in-memory connection that the other tests read from and write to, the printed form
 * of stream errors, and the network limits taken from settings. Writes gather until connFlush
 * sends them as one block, while line and block reads share one position in the incoming pieces.
 * Failures on a connection are thrown as StreamFailure carrying a StreamError; a bad setting
 * throws a TarnwickException instead.
 */
#include "Brelm/HttpLowlevel/Connection.h"

#include <gtest/gtest.h>

#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

TEST(MemoryConn, WritesLeaveTogetherOnFlush) {
  MemoryConn conn("");
  conn.connWriteBlock("GET / HTTP/1.1\r\n");
  conn.connWriteBlock("\r\n");
  EXPECT_TRUE(conn.sends().empty());
  conn.connFlush();
  EXPECT_EQ(conn.sends(), std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n"});
}

TEST(MemoryConn, LinesAndBlocksAcrossPieces) {
  // The cuts fall inside the status code and just before the blank line, so a line has to be put
  // together from several pieces.
  MemoryConn conn(std::vector<std::string>{"HTTP/1.1 2", "00 OK\r\nServer: x\r\n", "\r\nabc", "defg"});
  EXPECT_EQ(conn.connReadLine(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(conn.connReadLine(), "Server: x\r\n");
  EXPECT_EQ(conn.connReadLine(), "\r\n");
  EXPECT_EQ(conn.connReadBlock(0), "");
  EXPECT_EQ(conn.connReadBlock(5), "abcde");  // the rest of the last piece stays unread
  EXPECT_EQ(conn.connReadLine(), "fg");       // end of stream: what is left, no terminator
  // At the end of the stream a line read returns an empty string, whereas a block read that cannot
  // be filled throws.
  EXPECT_EQ(conn.connReadLine(), "");
  try {
    conn.connReadBlock(1);
    FAIL() << "read past the end";
  } catch (const StreamFailure& f) {
    EXPECT_EQ(f.error(), StreamError::closed());
  }
}

TEST(MemoryConn, ClosedConnectionRefusesEverything) {
  // The line is complete and unread, yet closing makes it unavailable.
  MemoryConn conn("data\n");
  conn.connClose();
  EXPECT_TRUE(conn.closed());
  EXPECT_THROW(conn.connReadLine(), StreamFailure);
  EXPECT_THROW(conn.connWriteBlock("x"), StreamFailure);
}

TEST(MemoryConn, OverlongLineIsAParseFailure) {
  // No line feed at all, so only the length limit can end the read.
  MemoryConn conn(std::string(kMaxHeadBytes + 10, 'a'));
  try {
    conn.connReadLine();
    FAIL() << "no limit";
  } catch (const StreamFailure& f) {
    EXPECT_EQ(f.error().kind, StreamError::Kind::ErrorParse);
  }
}

TEST(StreamError, PrintedForms) {
  EXPECT_EQ(printStreamError(StreamError::reset()), "ErrorReset");
  EXPECT_EQ(printStreamError(StreamError::closed()), "ErrorClosed");
  EXPECT_EQ(printStreamError(StreamError::parse("a \"b\" \\ GET\r\n")), "ErrorParse \"a \\\"b\\\" \\\\ GET\\r\\n\"");
  // "\SO" before H and "\233" before a digit are followed by "\&"; without it they would read as
  // "\SOH" and "\2331". The literal is split after \xe9 so that the 1 is not taken as part of the
  // hex escape.
  EXPECT_EQ(printStreamError(StreamError::misc(std::string("\x01\x0eH\xe9" "1\x7f", 6))),
            "ErrorMisc \"\\SOH\\SO\\&H\\233\\&1\\DEL\"");
}

TEST(NetworkOptions, TimeLimitsAndTrustedRootsFromSettings) {
  EXPECT_EQ(networkOptionsFromSettings(MapSettings()).timeout, std::chrono::seconds(120));
  EXPECT_EQ(networkOptionsFromSettings(MapSettings()).exchangeTimeout, std::chrono::seconds(300));
  EXPECT_FALSE(networkOptionsFromSettings(MapSettings()).caFile);
  const NetworkOptions set = networkOptionsFromSettings(MapSettings(
      {{"TARNWICK_NETWORK_TIMEOUT", "7"}, {"TARNWICK_EXCHANGE_TIMEOUT", "9"}, {"SSL_CERT_FILE", "/ca.pem"}}));
  EXPECT_EQ(set.timeout, std::chrono::seconds(7));
  EXPECT_EQ(set.exchangeTimeout, std::chrono::seconds(9));
  EXPECT_EQ(set.caFile, "/ca.pem");
  for (const char* setting : {"TARNWICK_NETWORK_TIMEOUT", "TARNWICK_EXCHANGE_TIMEOUT"}) {
    // A limit must be a positive whole number of seconds in range: empty, zero, negative,
    // fractional, non-numeric and oversized values are all refused, with the setting's name in the
    // message.
    for (const char* bad : {"", "0", "-3", "1.5", "abc", "99999999999"}) {
      try {
        networkOptionsFromSettings(MapSettings{{{setting, bad}}});
        ADD_FAILURE() << setting << " " << bad;
      } catch (const TarnwickException& e) {
        EXPECT_EQ(e.kind(), TarnwickException::Kind::Network) << bad;
        EXPECT_NE(std::string(e.what()).find(setting), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
