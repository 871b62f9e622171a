#include "Util/UtilTypes.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnwick {
namespace {

TEST(TarnwickException, DisplayTexts) {
  const Uri received = parse_uri_or_fail("https://user:secret@game.example:8443/login.php?x=1#f");
  const Uri failed = parse_uri_or_fail("http://game.example:80/fight.php?action=attack");
  const struct {
    TarnwickException e;
    TarnwickException::Kind kind;
    std::string display;
  } cases[] = {
      {UrlMismatchException("/api.php", received), TarnwickException::Kind::UrlMismatch,
       "Error loading URL: /api.php, received: https://user:********@game.example:8443/login.php?x=1#f"},
      {UrlMismatchException("/x.php?password=pw", parse_uri_or_fail("/y.php?password=pw")),
       TarnwickException::Kind::UrlMismatch,
       "Error loading URL: /x.php?password=********, received: /y.php?password=********"},
      {NotLoggedInException(), TarnwickException::Kind::NotLoggedIn, "Not logged in"},
      {InValhallaException(), TarnwickException::Kind::InValhalla, "In valhalla"},
      {ApiPageException("bad json"), TarnwickException::Kind::ApiPage, "Error loading API: bad json"},
      {HttpRequestException(failed, std::make_exception_ptr(NetworkError("reset"))),
       TarnwickException::Kind::HttpRequest,
       "Network connection error while loading /fight.php (exception: Network error: reset)"},
      {StateException(), TarnwickException::Kind::State, "Error loading state"},
      {InternalError(""), TarnwickException::Kind::Internal, "Internal error: "},
      {LuaError("boom"), TarnwickException::Kind::Lua, "Lua error: boom"},
      {NetworkError("timeout"), TarnwickException::Kind::Network, "Network error: timeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(c.e.display(), c.display);
    // Caught through the generic interface, the text is the same.
    try {
      throw c.e;
    } catch (const std::exception& any) {
      EXPECT_EQ(std::string(any.what()), c.display);
      EXPECT_EQ(failureText(std::current_exception()), c.display);
    }
  }
}

TEST(TarnwickException, HttpRequestNestsAnyFailure) {
  const Uri u = parse_uri_or_fail("/main.php");
  auto e = HttpRequestException(u, std::make_exception_ptr(std::runtime_error("socket closed")));
  EXPECT_EQ(e.display(), "Network connection error while loading /main.php (exception: socket closed)");
  EXPECT_NE(e.cause(), nullptr);
}

TEST(ScriptKind, OrderAndNames) {
  EXPECT_LT(ScriptKind::WHENEVER, ScriptKind::PROCESS);
  EXPECT_LT(ScriptKind::PROCESS, ScriptKind::PRINTER);
  EXPECT_LT(ScriptKind::PRINTER, ScriptKind::AUTOMATE);
  EXPECT_LT(ScriptKind::AUTOMATE, ScriptKind::INTERCEPT);
  std::ostringstream out;
  out << ScriptKind::AUTOMATE << ScriptKind::WHENEVER;
  EXPECT_EQ(out.str(), "AUTOMATEWHENEVER");
}

}  // namespace
}  // namespace tarnwick
