// The chat log: every chat reply of the game server, sorted by message type
// into the tables of "chat-log.sqlite3". Rows are only ever added; public
// messages are kept once per message id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Records/Records.h"
#include "Util/Database.h"
#include "Util/Json.h"

namespace tarnwick {

class Console;

// The table statements, in the order they are run.
extern const std::vector<std::string_view> kChatLogTableStatements;

// Creates the five tables public, private, other, unrecognized and oldchat
// when missing; an existing database keeps its rows.
void create_chat_log_tables(Console& console, Database& db);

// One insert into one of the chat-log tables.
struct ChatInsert {
  std::string_view sql;
  DbParams params;
  bool operator==(const ChatInsert&) const = default;
};

// Sorts a chat reply into its inserts, in message order. A reply that is not
// a JSON object with an array "msgs" becomes one oldchat insert of the whole
// text. Per message: a non-object prints "WARNING: unrecognized chat
// message" and is dropped; "private" and "public" messages with all their
// fields go to their tables; otherwise a message with "time" and "msg" goes
// to other; anything else prints "WARNING: unrecognized chat type" and goes
// to unrecognized. Never fails: a failure while handling one message prints
// "ERROR: handle_msg exception: " + its text and the next is handled.
std::vector<ChatInsert> sort_chat_reply(Console& console, std::string_view reply);

// Runs one insert with exec_db.
void run_chat_insert(Console& console, Database& db, const ChatInsert& insert);

// Sorts the reply and queues its inserts on the chat-log writer; returns
// without waiting for them.
void log_chat_messages(const RefType& ref, std::string_view reply);

// An integer member of a chat message: a JSON number taken to the nearest
// integer (a half to the even neighbour), or a JSON string holding a decimal
// integer (optional white space and minus sign, digits, then nothing or one
// line feed). Fails with InternalError "unknown number type" for a missing
// value or another kind, "string does not represent a number" for a string
// that is no integer, "number out of range" beyond 64 bits.
int64_t read_chat_integer(const JsonValue* value);

}  // namespace tarnwick
