// Arbitrary chat replies through the chat-log sorter into an in-memory
// chat-log database: nothing may crash and no failure may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Logging/ChatLog.h"
#include "Util/Console.h"
#include "Util/Database.h"

namespace {

// A console that forgets every line, so long runs do not grow memory.
class NullConsole final : public tarnwick::Console {
 public:
  void printLine(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NullConsole console;
  static tarnwick::Database db(":memory:");
  static const bool prepared = (tarnwick::create_chat_log_tables(console, db), true);
  (void)prepared;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  try {
    for (const tarnwick::ChatInsert& insert : tarnwick::sort_chat_reply(console, reply))
      tarnwick::run_chat_insert(console, db, insert);
  } catch (...) {
    std::abort();  // a well-formed insert must never fail
  }
  return 0;
}
