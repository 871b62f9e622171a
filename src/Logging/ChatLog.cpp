/*
 * Turns the text of a chat reply into parameterised SQL inserts and hands them to the chat-log
 * writer. log_chat_messages does the sorting before it queues anything: sort_chat_reply parses the
 * reply, passes each object to handle_msg and gets one ChatInsert back. Sorting falls from the
 * strictest table to the loosest: private or public, then other, then unrecognized, with oldchat
 * for a reply that has no message list. Nothing is remembered between replies, and the tables must
 * exist before an insert runs.
 */
#include "Logging/ChatLog.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "Util/Console.h"
#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {

// IF NOT EXISTS lets these run at every opening, but it also leaves an existing table as it is: a
// column changed here does not reach databases already made. Column names and order must fit the
// insert statements below.
const std::vector<std::string_view> kChatLogTableStatements = {
    "CREATE TABLE IF NOT EXISTS public(mid INTEGER PRIMARY KEY NOT NULL, time INTEGER NOT NULL, channel TEXT NOT "
    "NULL, playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS private(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, "
    "playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS other(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, msg "
    "TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS unrecognized(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, rawjson TEXT NOT "
    "NULL);",
    "CREATE TABLE IF NOT EXISTS oldchat(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, text TEXT NOT NULL);",
};

namespace {

// A mid that is already stored makes SQLite skip the row without an error, so the first copy stays
// when a later reply repeats a message. The other tables number their own rows and keep repeats.
constexpr std::string_view kInsertPublic =
    "INSERT OR IGNORE INTO public(mid, time, channel, playerid, msg, rawjson) VALUES(?, ?, ?, ?, ?, ?);";
constexpr std::string_view kInsertPrivate = "INSERT INTO private(time, playerid, msg, rawjson) VALUES(?, ?, ?, ?);";
constexpr std::string_view kInsertOther = "INSERT INTO other(time, msg, rawjson) VALUES(?, ?, ?);";
constexpr std::string_view kInsertUnrecognized = "INSERT INTO unrecognized(rawjson) VALUES(?);";
constexpr std::string_view kInsertOldchat = "INSERT INTO oldchat(text) VALUES(?);";

// A JSON number text (-?digits(.digits)?([eE][+-]?digits)?) taken exactly
// to the nearest integer, a half going to the even neighbour; nothing when
// the result does not fit 64 bits.
std::optional<int64_t> roundNumberText(std::string_view text) {
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;
  // Moves with the exponent, so no floating point is involved: "12.5e1" gives digits "125" and
  // pointPos 2 + 1 = 3, which is 125.
  long long pointPos = 0;  // digits before the decimal point
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++pointPos) digits += text[i];
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool expNegative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long long exponent = 0;
    // The cap keeps a very long exponent from overflowing; a capped value is still far beyond the
    // range checks below.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000'000LL);  // saturates
    pointPos += expNegative ? -exponent : exponent;
  }
  // Leading zeros carry no value.
  const size_t firstNonZero = digits.find_first_not_of('0');
  // Must come before the range check: "0e99" is zero, however large its exponent.
  if (firstNonZero == std::string::npos) return 0;
  digits.erase(0, firstNonZero);
  // Each zero removed moves the point too: "0.05" has digits "005" and pointPos 1, and becomes "5"
  // with pointPos -1.
  pointPos -= static_cast<long long>(firstNonZero);
  if (pointPos > 19) return std::nullopt;  // at least 10^19

  uint64_t magnitude = 0;
  std::string_view fraction;
  if (pointPos > 0) {
    const size_t intLength = static_cast<size_t>(pointPos);
    // At most 19 digits get here, and 10^19 - 1 fits in uint64_t, so this cannot wrap. Places past
    // the last digit count as zero, as in "5e2".
    for (size_t k = 0; k < intLength; ++k) magnitude = magnitude * 10 + (k < digits.size() ? digits[k] - '0' : 0);
    if (intLength < digits.size()) fraction = std::string_view(digits).substr(intLength);
  } else if (pointPos == 0) {
    fraction = digits;
  }  // below 0.1: rounds to zero
  if (!fraction.empty()) {
    const bool restNonZero = fraction.find_first_not_of('0', 1) != std::string_view::npos;
    // An exact half rounds up only from an odd magnitude: 2.5 gives 2 and 3.5 gives 4, while 2.51
    // gives 3 because a digit after the 5 is not zero.
    const bool up = fraction[0] > '5' || (fraction[0] == '5' && (restNonZero || magnitude % 2 == 1));
    if (up) {
      if (magnitude == std::numeric_limits<uint64_t>::max()) return std::nullopt;
      ++magnitude;
    }
  }
  // The negative side reaches one further, to 2^63.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) return std::nullopt;
  if (!negative) return static_cast<int64_t>(magnitude);
  // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

// A text member of a message; fails when missing or not a JSON string.
std::string read_chat_text(const JsonValue& message, std::string_view name) {
  const JsonValue* value = message.member(name);
  if (value == nullptr || value->kind() != JsonValue::Kind::String)
    throw InternalError("no text value for " + std::string(name));
  return value->asString();
}

std::string read_chat_integer_text(const JsonValue& message, std::string_view name) {
  return std::to_string(read_chat_integer(message.member(name)));
}

// The player's id sits one level down, in the "id" member of the "who" object. A missing id
// reaches read_chat_integer as a null pointer and fails there.
std::string read_player_id_text(const JsonValue& message) {
  const JsonValue* who = message.member("who");
  if (who == nullptr || who->kind() != JsonValue::Kind::Object) throw InternalError("no who value");
  return std::to_string(read_chat_integer(who->member("id")));
}

// Runs one field reading; nothing when it fails. The failures only steer
// the sorting and are never shown.
template <class Read>
std::optional<std::string> attempt(Read&& read) {
  // Only TarnwickException counts as a failed field. Anything else, such as std::bad_alloc, passes
  // through and ends this message in the catch-all of sort_chat_reply.
  try {
    return read();
  } catch (const TarnwickException&) {
    return std::nullopt;
  }
}

// The unrecognized step: the warning, and the whole message kept as JSON.
ChatInsert unrecognized(Console& console, const std::string& raw) {
  console.printLine("WARNING: unrecognized chat type");
  return {kInsertUnrecognized, {raw}};
}

// The other step, falling back to the unrecognized step.
ChatInsert otherOrUnrecognized(Console& console, const JsonValue& message, const std::string& raw) {
  const auto time = attempt([&] { return read_chat_integer_text(message, "time"); });
  const auto msg = time ? attempt([&] { return read_chat_text(message, "msg"); }) : std::nullopt;
  if (time && msg) return {kInsertOther, {*time, *msg, raw}};
  return unrecognized(console, raw);
}

// Returns nothing as soon as one field is unusable, which sends the message on to the other step.
// The parameters must follow the column order of kInsertPrivate; numbers are passed as decimal
// text.
std::optional<ChatInsert> privateInsert(const JsonValue& message, const std::string& raw) {
  const auto time = attempt([&] { return read_chat_integer_text(message, "time"); });
  const auto msg = attempt([&] { return read_chat_text(message, "msg"); });
  const auto playerid = attempt([&] { return read_player_id_text(message); });
  if (!time || !msg || !playerid) return std::nullopt;
  return ChatInsert{kInsertPrivate, {*time, *playerid, *msg, raw}};
}

std::optional<ChatInsert> publicInsert(const JsonValue& message, const std::string& raw) {
  const auto time = attempt([&] { return read_chat_integer_text(message, "time"); });
  const auto msg = attempt([&] { return read_chat_text(message, "msg"); });
  const auto playerid = attempt([&] { return read_player_id_text(message); });
  const auto mid = attempt([&] { return read_chat_integer_text(message, "mid"); });
  const auto channel = attempt([&] { return read_chat_text(message, "channel"); });
  if (!time || !msg || !playerid || !mid || !channel) return std::nullopt;
  // Same order as the columns of kInsertPublic, with mid first.
  return ChatInsert{kInsertPublic, {*mid, *time, *channel, *playerid, *msg, raw}};
}

// The insert of one message object.
ChatInsert handle_msg(Console& console, const JsonValue& message) {
  // Made before the type is looked at, since each of the possible inserts ends with it.
  const std::string raw = writeJson(message);
  const JsonValue* type = message.member("type");
  if (type == nullptr || type->kind() != JsonValue::Kind::String) return unrecognized(console, raw);
  std::optional<ChatInsert> insert;
  if (type->asString() == "private") insert = privateInsert(message, raw);
  else if (type->asString() == "public") insert = publicInsert(message, raw);
  // Reached without an insert by a type other than the two above and by a private or public
  // message with an unusable field: a "public" message without "mid" still lands in other if its
  // time and msg can be read.
  return insert ? *insert : otherOrUnrecognized(console, message, raw);
}

// The "msgs" array of a chat reply; nothing when the reply is not one.
std::optional<JsonValue::Array> chatMessages(std::string_view reply) {
  try {
    JsonValue top = readJson(reply);
    if (top.kind() != JsonValue::Kind::Object) return std::nullopt;
    const JsonValue* msgs = top.member("msgs");
    if (msgs == nullptr || msgs->kind() != JsonValue::Kind::Array) return std::nullopt;
    // The array is returned by value because top, which msgs points into, ends with this function.
    return msgs->asArray();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int64_t read_chat_integer(const JsonValue* value) {
  if (value != nullptr && value->kind() == JsonValue::Kind::Number) {
    if (auto n = roundNumberText(value->numberText())) return *n;
    throw InternalError("number out of range");
  }
  if (value != nullptr && value->kind() == JsonValue::Kind::String) {
    if (auto n = read_or_nothing<int64_t>(value->asString())) return *n;
    throw InternalError("string does not represent a number");
  }
  throw InternalError("unknown number type");
}

void create_chat_log_tables(Console& console, Database& db) {
  for (const std::string_view statement : kChatLogTableStatements) exec_db(console, db, statement);
}

std::vector<ChatInsert> sort_chat_reply(Console& console, std::string_view reply) {
  const auto messages = chatMessages(reply);
  // The reply is kept word for word, so text that is not JSON is still logged. An empty "msgs"
  // array is a valid list and gives no inserts.
  if (!messages) return {ChatInsert{kInsertOldchat, {std::string(reply)}}};
  std::vector<ChatInsert> inserts;
  for (const JsonValue& message : *messages) {
    if (message.kind() != JsonValue::Kind::Object) {
      console.printLine("WARNING: unrecognized chat message");
      continue;
    }
    // The try is inside the loop so that a failing message costs only its own row.
    try {
      inserts.push_back(handle_msg(console, message));
    } catch (...) {
      console.printLine("ERROR: handle_msg exception: " + failureText(std::current_exception()));
    }
  }
  return inserts;
}

void run_chat_insert(Console& console, Database& db, const ChatInsert& insert) {
  exec_db(console, db, insert.sql, insert.params);
}

void log_chat_messages(const RefType& ref, std::string_view reply) {
  Console& console = ref.globalStuff->services.console;
  for (ChatInsert& insert : sort_chat_reply(console, reply)) {
    // The statement text is a view of a constant that lives as long as the program, so it stays
    // valid however late the row is written. The parameters are moved out, as the sorted list is
    // thrown away after the loop.
    queueChatLogAction(ref, RowInsert{&console, insert.sql, std::move(insert.params)});
  }
}

}  // namespace tarnwick
