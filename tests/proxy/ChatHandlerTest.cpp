// The chat handler: what a chat line, a chat poll and the icon become, the
// rebuilt query of a chat line the send marker rewrote, and the chat log.
#include <gmock/gmock.h>

#include "Util/Form.h"
#include "proxy/ChatHandler.h"
#include "proxy/RoadFixture.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using testing::RoadTest;

const HeaderList kChatHeaders = {{"Content-Type", "application/json; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

class ChatHandlerTest : public RoadTest {
 protected:
  Response chat(const std::string& uri, std::optional<Params> body = std::nullopt) {
    return handleChat(parts, parse_uri_or_fail(uri), body, baseRef("PHPSESSID=sess1", "w"));
  }

  std::vector<DbRow> chatLogRows() {
    EXPECT_TRUE(channels->drain(std::chrono::seconds(10)));
    Database db(dirs.chatDb());
    return query_db(console, db, "SELECT msg FROM other UNION ALL SELECT msg FROM public;");
  }
};

TEST_F(ChatHandlerTest, ChatLineOutcomes) {
  const std::string reply = R"({"msgs":[{"type":"event","msg":"sent","time":"5"}]})";
  game.setPage("/submitnewchat.php", PageResult{reply, parse_uri_or_fail("/submitnewchat.php"), {{"X", "1"}}});
  struct Case {
    std::string name;
    ScriptResult<std::string> sendchat;
    std::string body;
    std::vector<std::string> calls;
    std::vector<std::string> consoleLines;
  };
  const std::string submit = "/submitnewchat.php?graf=hello+you&pwd=abc";
  const std::vector<Case> cases = {
      {"unchanged",
       std::string(),
       reply,
       {"fetch /submitnewchat.php?graf=hello+you&pwd=abc [(\"x\",\"y\")]", "sentchat " + reply},
       {}},
      {"script fails",
       ScriptFailure{"bad", "tb"},
       reply,
       {"fetch /submitnewchat.php?graf=hello+you&pwd=abc [(\"x\",\"y\")]", "sentchat " + reply},
       {"sendchat error: bad\ntb"}},
      {"rewritten",
       std::string(kSendMarker) + "hi there",
       reply,
       {"fetch /submitnewchat.php?graf=hi+there&pwd=abc [(\"x\",\"y\")]", "sentchat " + reply},
       {}},
      {"answered by the script", std::string("{\"msgs\":[]}"), "{\"msgs\":[]}", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts->scripts.sendchat = [&](const RefType&, const Uri& uri, const Params& params) {
      EXPECT_EQ(uri.toString(), submit);
      EXPECT_EQ(params, (Params{{"graf", "hello you"}, {"pwd", "abc"}, {"x", "y"}}));
      return c.sendchat;
    };
    calls.clear();
    console.clear();
    const Response answer = chat(submit, Params{{"x", "y"}});
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(answer.headers, kChatHeaders);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(calls.lines(), c.calls);
    EXPECT_EQ(console.lines(), c.consoleLines);
  }
  // Three lines reached the game server; the chat log holds its replies.
  EXPECT_EQ(chatLogRows(), (std::vector<DbRow>(3, DbRow{"sent"})));
}

TEST_F(ChatHandlerTest, SentchatFailureDoesNotFailTheSentLine) {
  const std::string reply = R"({"msgs":[{"type":"event","msg":"sent","time":"5"}]})";
  game.setPage("/submitnewchat.php", PageResult{reply, parse_uri_or_fail("/submitnewchat.php"), {}});
  // A failure of the runner itself, not of the script (a missing file).
  parts->scripts.sentchat = [](const RefType&, const std::string&) {
    throw InternalError("cannot read scripts/sentchat.lua");
  };
  const Response answer = chat("/submitnewchat.php?graf=hi&pwd=abc");
  EXPECT_EQ(answer.code, 200);
  EXPECT_EQ(answer.body, reply);
  EXPECT_EQ(chatLogRows(), std::vector<DbRow>{DbRow{"sent"}});
}

TEST_F(ChatHandlerTest, ChatPollAndIconOutcomes) {
  const std::string reply = R"({"msgs":[{"type":"event","msg":"from server","time":"5"}]})";
  game.setPage("/newchatmessages.php", PageResult{reply, parse_uri_or_fail("/newchatmessages.php?lasttime=2"), {}});
  game.setPage("/favicon.ico", PageResult{std::string("\0\1ICO\xff", 6), parse_uri_or_fail("/favicon.ico"), {}});
  struct Case {
    std::string name;
    std::string uri;
    ScriptResult<std::string> script;
    std::string body;
    std::vector<std::string> consoleLines;
  };
  const std::vector<Case> cases = {
      {"poll", "/newchatmessages.php?lasttime=1", std::string("rewritten"), "rewritten", {}},
      {"poll, script fails",
       "/newchatmessages.php?lasttime=1",
       ScriptFailure{"bad", "tb"},
       reply,
       {"chat error: bad\ntb"}},
      {"icon", "/favicon.ico", std::string("never"), std::string("\0\1ICO\xff", 6), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts->scripts.chat = [&](const RefType&, const Uri& requestUri, const Uri& finalUri, const std::string& page,
                              const Params& params) {
      calls.add("chat " + requestUri.toString() + " " + finalUri.toString() + " " + page + " " + printValue(params));
      return c.script;
    };
    calls.clear();
    console.clear();
    const Response answer = chat(c.uri);
    EXPECT_EQ(answer.headers, kChatHeaders);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(console.lines(), c.consoleLines);
    if (c.name == "icon") {
      EXPECT_THAT(calls.lines(), ElementsAre("fetch /favicon.ico"));
    } else {
      EXPECT_THAT(calls.lines(), ElementsAre("fetch /newchatmessages.php?lasttime=1",
                                             "chat /newchatmessages.php?lasttime=1 /newchatmessages.php?lasttime=2 " +
                                                 reply + " [(\"lasttime\",\"1\"),(\"lasttime\",\"2\")]"));
    }
  }
  // The log holds what the server sent, not what chat.lua made of it.
  EXPECT_EQ(chatLogRows(), (std::vector<DbRow>(2, DbRow{"from server"})));
}

TEST(ChatLine, RebuiltQueryEncodesEveryByteThatIsNotUnreserved) {
  struct Case {
    std::string query;
    std::string graf;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"?graf=hello&pwd=abc", "hi there", "?graf=hi+there&pwd=abc"},
      {"?graf=hello&pwd=abc", "a&b=c", "?graf=a%26b%3Dc&pwd=abc"},
      {"?graf=hello&pwd=abc", "#not a fragment/", "?graf=%23not+a+fragment%2F&pwd=abc"},
      {"?graf=hello&pwd=abc", "caf\xe9 100%+", "?graf=caf%E9+100%25%2B&pwd=abc"},
      {"?graf=hello&pwd=abc", "-._~", "?graf=-._~&pwd=abc"},
      {"?pwd=a%2Fb&graf=1&graf=2&x", "new", "?pwd=a%2Fb&graf=new&graf=new&x="},
      {"?p%20w=a+b", "new", "?p+w=a+b"},
      {"?", "new", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " <- " + c.graf);
    const Uri rewritten = withChatLine(parse_uri_or_fail("http://h/submitnewchat.php" + c.query + "#f"), c.graf);
    EXPECT_EQ(rewritten.query, c.expected);
    EXPECT_EQ(rewritten.path, "/submitnewchat.php");
    EXPECT_EQ(rewritten.fragment, "#f");
    // The game server reads back exactly the parameters that were meant.
    Params meant = get_uri_params(parse_uri_or_fail(c.query)).value();
    for (auto& [name, value] : meant)
      if (name == "graf") value = c.graf;
    EXPECT_EQ(get_uri_params(rewritten).value(), meant);
  }
  EXPECT_THROW(withChatLine(parse_uri_or_fail("/submitnewchat.php"), "x"), InternalConsistencyError);
}

}  // namespace
}  // namespace tarnwick
