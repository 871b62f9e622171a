/*
 * Checks the path of a chat reply from its raw text to rows in the chat database. The first test
 * drives the steps by hand: sort_chat_reply turns a reply into inserts, run_chat_insert runs them
 * on an in-memory database, and tableContents reads the tables back. The second looks only at how
 * a JSON value becomes an integer. The last sends replies through log_chat_messages and the
 * running log channels, so it has to drain them before it reads the database file.
 */
#include "Logging/ChatLog.h"

#include <gmock/gmock.h>

#include <map>

#include "Logging/LoggingFixture.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Rows = std::vector<DbRow>;
using Tables = std::map<std::string, Rows>;

// The tables that tableContents looks into; rows in a table not named here would go unnoticed by
// these tests.
const char* const kTables[] = {"public", "private", "other", "unrecognized", "oldchat"};

// The non-empty chat-log tables with their rows in insert order.
Tables tableContents(Console& console, Database& db) {
  Tables tables;
  for (const char* table : kTables) {
    Rows rows = query_db(console, db, std::string("SELECT * FROM ") + table + " ORDER BY rowid;");
    // Empty tables are left out, so an expected map names just the tables a reply fills, and {}
    // means that nothing was stored.
    if (!rows.empty()) tables[table] = std::move(rows);
  }
  return tables;
}

struct SortCase {
  const char* name;
  std::string reply;
  Tables tables;
  std::vector<std::string> console;
};

const std::string kWarnType = "WARNING: unrecognized chat type";

TEST(ChatLogSorting, RepliesGoToTheirTables) {
  const std::string pub = R"({"type":"public","mid":"7","time":100,"channel":"clan","who":{"id":42},"msg":"hi \u00e9"})";
  // The bytes ff and fe never occur in valid UTF-8; the case using this text expects them
  // unchanged in both the msg and the JSON column.
  const std::string bytes = "{\"type\":\"event\",\"time\":1,\"msg\":\"\xff\xfe\"}";
  const SortCase cases[] = {
      {"plain text", "not json at all", {{"oldchat", {{"1", "not json at all"}}}}, {}},
      {"no msgs", R"({"x": 1})", {{"oldchat", {{"1", R"({"x": 1})"}}}}, {}},
      {"msgs object", R"({"msgs": {}})", {{"oldchat", {{"1", R"({"msgs": {}})"}}}}, {}},
      {"top-level array", R"([1])", {{"oldchat", {{"1", "[1]"}}}}, {}},
      {"empty msgs", R"({"msgs": []})", {}, {}},
      {"public", R"({"msgs": [)" + pub + "]}",
       {{"public", {{"7", "100", "clan", "42", "hi \xc3\xa9", R"({"type":"public","mid":"7","time":100,"channel":"clan","who":{"id":42},"msg":"hi )" "\xc3\xa9\"}"}}}},
       {}},
      {"public without channel",
       R"({"msgs": [{"type":"public","mid":1,"time":5,"who":{"id":2},"msg":"m"}]})",
       {{"other", {{"1", "5", "m", R"({"type":"public","mid":1,"time":5,"who":{"id":2},"msg":"m"})"}}}},
       {}},
      {"private", R"({"msgs": [{"type":"private","time":"6","who":{"id":"9"},"msg":"psst"}]})",
       {{"private", {{"1", "6", "9", "psst", R"({"type":"private","time":"6","who":{"id":"9"},"msg":"psst"})"}}}},
       {}},
      {"private without who", R"({"msgs": [{"type":"private","time":6,"msg":"psst"}]})",
       {{"other", {{"1", "6", "psst", R"({"type":"private","time":6,"msg":"psst"})"}}}},
       {}},
      {"private with who not an object", R"({"msgs": [{"type":"private","time":6,"who":3,"msg":"p"}]})",
       {{"other", {{"1", "6", "p", R"({"type":"private","time":6,"who":3,"msg":"p"})"}}}},
       {}},
      {"event", R"({"msgs": [{"type":"event","time":2.5,"msg":"e"}]})",
       {{"other", {{"1", "2", "e", R"({"type":"event","time":2.5,"msg":"e"})"}}}},
       {}},
      {"event without msg", R"({"msgs": [{"type":"event","time":3.5}]})",
       {{"unrecognized", {{"1", R"({"type":"event","time":3.5})"}}}},
       {kWarnType}},
      {"no type", R"({"msgs": [{"time":1,"msg":"x"}]})",
       {{"unrecognized", {{"1", R"({"time":1,"msg":"x"})"}}}},
       {kWarnType}},
      {"type not a text", R"({"msgs": [{"type":1,"time":1,"msg":"x"}]})",
       {{"unrecognized", {{"1", R"({"type":1,"time":1,"msg":"x"})"}}}},
       {kWarnType}},
      {"time with trailing blank", R"({"msgs": [{"type":"public","mid":1,"time":"12 ","channel":"c","who":{"id":1},"msg":"x"}]})",
       {{"unrecognized", {{"1", R"({"type":"public","mid":1,"time":"12 ","channel":"c","who":{"id":1},"msg":"x"})"}}}},
       {kWarnType}},
      {"number rounding", R"({"msgs": [{"type":"x","time":3.5,"msg":"a"},{"type":"x","time":"-12\n","msg":"b"},{"type":"x","time":1e2,"msg":"c"}]})",
       {{"other", {{"1", "4", "a", R"({"type":"x","time":3.5,"msg":"a"})"},
                   {"2", "-12", "b", R"({"type":"x","time":"-12\n","msg":"b"})"},
                   {"3", "100", "c", R"({"type":"x","time":100,"msg":"c"})"}}}},
       {}},
      {"elements that are not objects", R"({"msgs": ["text", {"type":"x","time":1,"msg":"kept"}, null]})",
       {{"other", {{"1", "1", "kept", R"({"type":"x","time":1,"msg":"kept"})"}}}},
       {"WARNING: unrecognized chat message", "WARNING: unrecognized chat message"}},
      {"bytes kept", "{\"msgs\":[" + bytes + "]}", {{"other", {{"1", "1", "\xff\xfe", bytes}}}}, {}},
  };
  for (const SortCase& c : cases) {
    CapturingConsole console;
    // A fresh database for each case starts the row numbers at 1 again, which the expected rows
    // rely on.
    Database db(":memory:");
    create_chat_log_tables(console, db);
    for (const ChatInsert& insert : sort_chat_reply(console, c.reply)) run_chat_insert(console, db, insert);
    EXPECT_EQ(tableContents(console, db), c.tables) << c.name;
    EXPECT_EQ(console.lines(), c.console) << c.name;
  }
}

// Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. 2.5000000000000000001 must give 3,
// so the decimal digits themselves count; as a double it would be exactly 2.5 and give 2. Texts
// are read more strictly: " -7\n" is accepted, but a trailing blank or the fraction in "1.0" is
// refused.
TEST(ChatLogSorting, IntegerMembersRoundHalfToEvenAndReadDecimalTexts) {
  struct Case {
    const char* json;  // the member's JSON value
    std::optional<int64_t> value;
    // Null where a value is expected; otherwise value is empty and this is the text of the
    // exception.
    const char* failure;
  } cases[] = {
      {"2.5", 2, nullptr},
      {"3.5", 4, nullptr},
      {"-2.5", -2, nullptr},
      {"-3.5", -4, nullptr},
      {"0.5", 0, nullptr},
      {"2.5000000000000000001", 3, nullptr},
      {"2.4999", 2, nullptr},
      {"25e-1", 2, nullptr},
      {"1.5E1", 15, nullptr},
      {"0.0000005", 0, nullptr},
      {"-0.4", 0, nullptr},
      {"1e-999", 0, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775807.5", std::nullopt, "Internal error: number out of range"},
      {"1e400", std::nullopt, "Internal error: number out of range"},
      {"\"12\"", 12, nullptr},
      {"\" -7\\n\"", -7, nullptr},
      {"\"12 \"", std::nullopt, "Internal error: string does not represent a number"},
      {"\"1.0\"", std::nullopt, "Internal error: string does not represent a number"},
      {"null", std::nullopt, "Internal error: unknown number type"},
      {"true", std::nullopt, "Internal error: unknown number type"},
      {"{}", std::nullopt, "Internal error: unknown number type"},
  };
  for (const Case& c : cases) {
    const JsonValue wrapped = readJson(std::string("[") + c.json + "]");
    const JsonValue* value = &wrapped.asArray().front();
    try {
      EXPECT_EQ(read_chat_integer(value), c.value) << c.json;
    } catch (const TarnwickException& e) {
      // A throw in a case that expects a value compares "" with the message and fails. A missing
      // throw fails at the comparison above, since no integer equals an empty optional.
      EXPECT_EQ(c.failure ? std::string(c.failure) : "", e.display()) << c.json;
    }
  }
  EXPECT_THROW(read_chat_integer(nullptr), TarnwickException);
}

class ChatLogTest : public testing::LoggingTest {};

// The first row stored for a mid wins: the repeated poll adds nothing, and in the third reply mid
// 11 with the text "changed" is ignored while mid 12 is stored, which leaves two public rows.
TEST_F(ChatLogTest, RepliesAreQueuedOnTheChatLogWriterAndPublicDuplicatesIgnored) {
  const RefType chat = makeRef("w");
  const std::string poll =
      R"({"msgs":[{"type":"public","mid":11,"time":1,"channel":"c","who":{"id":5},"msg":"one"}],"last":"11"})";
  log_chat_messages(chat, poll);
  log_chat_messages(chat, poll);
  log_chat_messages(chat, R"({"msgs":[{"type":"public","mid":11,"time":2,"channel":"c","who":{"id":5},"msg":"changed"},)"
                          R"({"type":"public","mid":12,"time":3,"channel":"c","who":{"id":6},"msg":"two"}]})");
  log_chat_messages(chat, "<html>old</html>");
  ASSERT_TRUE(channels->drain(std::chrono::seconds(10)));
  Database reader(dirs.chatDb());
  const Tables tables = tableContents(console, reader);
  ASSERT_EQ(tables.count("public"), 1u);
  EXPECT_EQ(tables.at("public").size(), 2u);
  // Column 4 is msg, after mid, time, channel and the id from who.
  EXPECT_EQ(tables.at("public")[0][4], "one");
  EXPECT_EQ(tables.at("public")[1][4], "two");
  EXPECT_EQ(tables.at("oldchat"), (Rows{{"1", "<html>old</html>"}}));
  EXPECT_EQ(tables.size(), 2u);
  EXPECT_THAT(console.lines(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick
