// Game lookups and the latest version, against the fake game server.
#include <gmock/gmock.h>

#include <fstream>

#include "Brelm/Http/GameFixture.h"
#include "Lua/PageScripts.h"
#include "Lua/ScriptStates.h"
#include "Util/Form.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The request lines the fake received, with the request target as a path
// (the client may send it in absolute form).
std::vector<std::string> requestLines(const testing::FakeServer& fake, const std::string& needle) {
  std::vector<std::string> lines;
  for (const std::string& request : fake.requests()) {
    // Keeps the method and target, without the protocol version, the headers and the body.
    std::string line = request.substr(0, request.find(" HTTP/"));
    const auto scheme = line.find(" http://");
    if (scheme != std::string::npos) line.erase(scheme + 1, line.find('/', scheme + 8) - scheme - 1);
    // The filter sees the shortened line, so a needle cannot match a host name or a header.
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Turns the two script kinds into evaluators: the text handed in as page or chat is itself Lua
// source, so each test writes the expressions it wants to try.
class ScriptLookupTest : public testing::GameTest {
 protected:
  ScriptLookupTest() {
    loggedIn();
    std::filesystem::create_directories(workDir + "scripts");
    // The results are joined with '|'. table.concat refuses nil and booleans, so the expressions
    // must wrap such values in tostring.
    const std::string eval = "return function(r) return table.concat({loadstring(r.text)()}, '|') end";
    for (const char* name : {"chat", "process-page"}) std::ofstream(workDir + "scripts/" + name + ".lua") << eval;
  }
  // Runs before the base class is torn down, so the cached script states go while the session they
  // belong to still exists.
  ~ScriptLookupTest() override { clear_lua_instance_cache(*session); }

  // Gives the scripts a fixed status, so no status request mixes with the requests under test. Its
  // pwd is the token that the chat command sends later.
  RefType scriptRef() {
    RefType ref = makeRef();
    ref.stateValid = true;
    ApiStatusSlot status;
    status.set(readJson(R"({"status":{"name":"Tester","pwd":"abc123"}})"));
    ref.processingStuff.statusFunction = [status](const RefType&) { return status; };
    return ref;
  }

  static std::string text(const ScriptResult<std::string>& result) {
    if (const auto* ok = std::get_if<std::string>(&result)) return *ok;
    return "failure: " + std::get<ScriptFailure>(result).message;
  }
  // Runs the Lua expression list as chat.lua (WHENEVER) or process-page.lua.
  std::string chat(const std::string& expressions) {
    // The address plays no part in these tests, but the call needs one. Chat is used for
    // get_player_id and the page script for the item functions, since each kind offers only its
    // own set.
    const Uri u = parse_uri_or_fail("/x");
    return text(run_chat_script(scriptRef(), u, u, "return " + expressions, {}));
  }
  std::string page(const std::string& expressions) {
    const Uri u = parse_uri_or_fail("/x");
    return text(run_process_page_script(scriptRef(), u, u, "return " + expressions, {}));
  }
};

TEST_F(ScriptLookupTest, PlayerIds) {
  // Twin is listed twice, with different ids.
  fake.control("player=Bob%20Smith:42&player=Twin:1&player=Twin:2");
  EXPECT_EQ(chat("get_player_id('Bob Smith'), type(get_player_id('Bob Smith'))"), "42|string");
  // An unknown name and an ambiguous one give the same answer, so a script cannot tell them apart.
  EXPECT_EQ(chat("get_player_id('Nobody'), get_player_id('Twin')"), "-1|-1");
  const std::string n = "Native exception in get_player_id: Lua error: ";
  EXPECT_EQ(chat("select(2, pcall(get_player_id))"), n + "Wrong paramater 1");
  EXPECT_EQ(chat("select(2, pcall(get_player_id, 'a\\nb'))"),
            n + "get_player_id: a player name holds no control character or line break");
  // The NUL is the last byte, so the check has to cover the full Lua length; reading up to the NUL
  // would see a plain 'a'.
  EXPECT_EQ(chat("select(2, pcall(get_player_id, 'a\\0'))"),
            n + "get_player_id: a player name holds no control character or line break");
  EXPECT_EQ(chat("select(2, pcall(get_player_id, string.rep('x', 65)))"),
            n + "get_player_id: a player name has at most 64 bytes");
  // Exactly at the limit, so the name is looked up and merely not found.
  EXPECT_EQ(chat("get_player_id(string.rep('x', 64))"), "-1");
  // The lookup is the "/whois" chat command with the form token.
  const std::vector<std::string> whois = requestLines(fake, "/submitnewchat.php");
  // the refused names never reach the game server
  ASSERT_EQ(whois.size(), 5u);
  // The five lookups are Bob Smith twice, Nobody, Twin and the 64-byte name, so a repeated name is
  // asked for again. Spaces are sent as plus signs while the slash of the command stays as it is.
  EXPECT_EQ(whois.front(), "GET /submitnewchat.php?pwd=abc123&graf=/whois+Bob+Smith");
}

TEST_F(ScriptLookupTest, ItemInfoCallbackCanBeCalledTwice) {
  // Encoding a pair with an empty name gives "=" and the value; substr(1) drops the "=", leaving
  // just the encoded JSON.
  fake.control("item=" + formEncode({{"", R"({"id":"17","name":"seal tooth","plural":null})"}}).substr(1));
  // The id 17.9 is cut to 17, as the request below shows. The callback ignores its arguments and
  // can be called again, and the null plural arrives as nil.
  EXPECT_EQ(page("(function() local cb = get_api_itemid_info(17.9) local a, b = cb(), cb('x') "
                 "return a.name, b.id, tostring(a.plural), type(cb) end)()"),
            "seal tooth|17|nil|userdata");
  EXPECT_EQ(page("select(2, pcall(get_api_itemid_info, 'x'))"),
            "Native exception in get_api_itemid_info: Lua error: Wrong paramater 1");
  // A single request serves both callback calls, and the refused id 'x' sends none.
  EXPECT_THAT(requestLines(fake, "what=item"), ElementsAre("GET /api.php?what=item&for=tarnwick+3.9-davuzada+by+Morvane&format=json&id=17"));
}

TEST_F(ScriptLookupTest, ItemInfoFailuresComeFromTheCallback) {
  fake.control("mode=loggedout");
  const std::string failed = "Native exception in get_api_itemid_info_callback: Not logged in";
  // get_api_itemid_info is called here without pcall, so it has to succeed even though the lookup
  // fails. The second call must repeat the failure, not return nothing.
  EXPECT_EQ(page("(function() local cb = get_api_itemid_info('17') "
                 "return select(2, pcall(cb)), select(2, pcall(cb)) end)()"),
            failed + "|" + failed);
  // The answer is now "<html>", which is not JSON, so it fails in the reader and not at the login
  // check.
  fake.control("mode=normal&item=%3Chtml%3E");
  EXPECT_THAT(page("select(2, pcall(get_api_itemid_info('1')))"),
              StartsWith("Native exception in get_api_itemid_info_callback: Error loading API: "));
}

TEST_F(ScriptLookupTest, LatestVersionFromTheMakersSite) {
  testing::FakeServer maker(std::nullopt, "fake_outside_hosts.py");
  // Points the version lookup at the second fake server instead of the real site.
  settings.set("TARNWICK_SITE", maker.baseUrl());
  struct Case {
    std::string body, expected;
  };
  // A trailing newline is kept as received, while the page with markup and the empty body both
  // give "?".
  const Case cases[] = {{"1.2.3", "1.2.3"}, {"1.2.3\n", "1.2.3\n"}, {"<b>\n1.2\n</b>", "?"}, {"", "?"}};
  for (const Case& c : cases) {
    maker.control(formEncode({{"latest", c.body}}));
    EXPECT_EQ(page("get_latest_tarnwick_version()"), c.expected);
  }
  EXPECT_EQ(page("get_current_tarnwick_version()"), "3.9-davuzada");
  const auto requests = maker.requests();
  EXPECT_THAT(requestLines(maker, "latest-version"), ::testing::Each("GET /tarnwick/latest-version"));
  // One request per case, so answers are not kept between calls, and get_current_tarnwick_version
  // added none.
  EXPECT_EQ(requestLines(maker, "latest-version").size(), 4u);
  EXPECT_THAT(requests.back(), HasSubstr("User-Agent: tarnwick/3.9-davuzada\r\n"));
  // The site is not the game server, so the player's cookies must not be sent to it.
  EXPECT_EQ(requests.back().find("Cookie"), std::string::npos);

  // Nothing is expected to listen there. A failed connection is raised to the script and does not
  // become "?", which stands for an unusable answer.
  settings.set("TARNWICK_SITE", "http://127.0.0.1:1");
  EXPECT_THAT(page("select(2, pcall(get_latest_tarnwick_version))"),
              StartsWith("Native exception in get_latest_tarnwick_version: "));
}

}  // namespace
}  // namespace tarnwick
