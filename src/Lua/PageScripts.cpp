// The common run of a page script and the runners of the pipeline's hooks.
#include "Lua/PageScripts.h"

#include <cstring>
#include <utility>
#include <vector>

#include "Logging/TextLogWriters.h"
#include "Lua/JsonXml.h"
#include "Lua/ScriptCall.h"
#include "Lua/ScriptStates.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

using RequestValues = std::vector<std::pair<std::string, std::string>>;

// Leaves the handler alone on the stack when a run ends, with its results
// or failure read or by an exception, so the cached state is ready for the
// next run.
class HandlerOnlyAfterRun {
 public:
  explicit HandlerOnlyAfterRun(lua_State* L) : L_(L) {}
  HandlerOnlyAfterRun(const HandlerOnlyAfterRun&) = delete;
  HandlerOnlyAfterRun& operator=(const HandlerOnlyAfterRun&) = delete;
  ~HandlerOnlyAfterRun() {
    if (lua_gettop(L_) > 1) lua_settop(L_, 1);
  }

 private:
  lua_State* L_;
};

// The input table: the request values, "text" (bytes) and
// "raw_input_params" (the printed parameter list). The small fields go in
// with the table in one protected call; the page is pushed on its own (on
// the road that measures faster than storing it in the same call).
void push_page_input_table(lua_State* L, const RequestValues& values, const std::string& text,
                           const Params& params) {
  std::vector<TextField> fields;
  fields.reserve(values.size());
  for (const auto& [key, value] : values) fields.emplace_back(key, value);
  push_text_record(L, fields);
  set_text_field(L, "text", text);
  set_text_field(L, "raw_input_params", printValue(params));
}

ScriptResults readResults(lua_State* L) {
  const int top = LM::gettop(L);
  ScriptResults results;
  for (int i = 2; i <= top; ++i) {
    if (LM::isstring(L, i)) results.emplace_back(LM::tobytestring(L, i));
    else results.emplace_back(std::nullopt);
  }
  return results;
}

// A run that moves a page larger than this into or out of its state ends
// with a full collection: the state is cached and may run seldom, and its
// garbage (the page, the input table, the script's copies) would otherwise
// stay until enough other allocations start a cycle. Such a run also keeps
// few copies of the page alive at once (see readLargeResults).
constexpr std::size_t kFullCollectionBytes = 1024 * 1024;

bool largeResultOnStack(lua_State* L) {
  for (int i = 2; i <= lua_gettop(L); ++i)
    if (lua_type(L, i) == LUA_TSTRING && lua_objlen(L, i) > kFullCollectionBytes) return true;
  return false;
}

// The run's outcome stands whatever the collection meets: an error that a
// script's finalizer raises there would otherwise surface at some later
// allocation, so it is the script's, not this run's. Leaves the stack as
// it was.
void collectGarbage(lua_State* L) {
  const int top = lua_gettop(L);
  try {
    LM::gc(L, LM::GCCONTROL::GCCOLLECT, 0);
  } catch (const TarnwickException&) {
  }
  lua_settop(L, top);
}

// readResults for a large page: the script's garbage (the input page when
// it returned another text) is collected before the results are copied
// out, and a result that is the input page itself (Lua keeps one string
// per content, so the returned text is byte for byte the given one) is
// copied from the caller's text after Lua's copy is gone. So the page lives
// at most twice in Lua and C++ together while the results are read.
ScriptResults readLargeResults(lua_State* L, const std::string& text) {
  collectGarbage(L);
  const int top = LM::gettop(L);
  ScriptResults results;
  std::vector<std::size_t> sameAsText;
  for (int i = 2; i <= top; ++i) {
    size_t length = 0;
    const char* bytes = lua_type(L, i) == LUA_TSTRING ? lua_tolstring(L, i, &length) : nullptr;
    if (bytes != nullptr && length == text.size() && length > kFullCollectionBytes &&
        std::memcmp(bytes, text.data(), length) == 0) {
      sameAsText.push_back(results.size());
      results.emplace_back(std::nullopt);
    } else if (LM::isstring(L, i)) {
      results.emplace_back(LM::tobytestring(L, i));
    } else {
      results.emplace_back(std::nullopt);
    }
  }
  lua_settop(L, 1);
  collectGarbage(L);
  for (const std::size_t k : sameAsText) results[k] = text;
  return results;
}

ScriptFailure failedCall(const RefType& ref, lua_State* L, const std::string& scriptPath) {
  Console& console = ref.globalStuff->services.console;
  const std::string message = print_script_error(console, L, "lua-call");
  const std::string traceback = stored_traceback(L);
  console.printLine("call-traceback: " + traceback);
  return ScriptFailure{"error running code (" + scriptPath + "):\n" + message, traceback};
}

// One run of the stored script function with the input table.
ScriptResult<ScriptResults> runOnState(const RefType& ref, lua_State* L, const std::string& scriptPath,
                                       const RequestValues& values, const std::string& text, const Params& params) {
  HandlerOnlyAfterRun restore(L);
  log_timed_action(ref, "prepare for lua code", [&] {
    const int top = LM::gettop(L);
    if (top > 1) {
      ref.globalStuff->services.console.printLine("ERROR: Lua top is " + std::to_string(top));
      lua_settop(L, 1);
    }
    LM::getglobal(L, kStoredFunctionGlobal);
    push_page_input_table(L, values, text, params);
  });
  const int status =
      log_timed_action(ref, "run lua code: " + scriptPath, [L] { return call_with_traceback(L, 1, LM::multret); });
  const bool large = text.size() > kFullCollectionBytes || (status == 0 && largeResultOnStack(L));
  ScriptResult<ScriptResults> outcome =
      log_timed_action(ref, "retrieving results", [&]() -> ScriptResult<ScriptResults> {
        if (status != 0) return failedCall(ref, L, scriptPath);
        return large ? readLargeResults(L, text) : readResults(L);
      });
  lua_settop(L, 1);
  if (large && status != 0) collectGarbage(L);
  return outcome;
}

ScriptResult<ScriptResults> run_lua_script(ScriptKind kind, const std::string& scriptPath, const RefType& ref,
                                           const RequestValues& values, const std::string& text,
                                           const Params& params) {
  return get_lua_instance(kind, scriptPath, ref, [&](lua_State* L) {
    return runOnState(ref, L, scriptPath, values, text, params);
  });
}

ScriptFailure wrongShape(const std::string& word, const ScriptResults& results) {
  return ScriptFailure{"Lua " + word + " call error, return values = " + printValue(results), ""};
}

// Exactly one present entry gives its bytes (moved out: a page may be
// large).
ScriptResult<std::string> oneText(ScriptResult<ScriptResults>&& outcome, const std::string& word) {
  if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return std::move(*failure);
  ScriptResults& results = std::get<ScriptResults>(outcome);
  if (results.size() == 1 && results[0]) return std::move(*results[0]);
  return wrongShape(word, results);
}

RequestValues pageValues(const Uri& requestUri, const Uri& finalUri) {
  return {{"path", finalUri.path},
          {"query", finalUri.query},
          {"requestpath", requestUri.path},
          {"requestquery", requestUri.query}};
}

ScriptResult<std::string> runPageHook(ScriptKind kind, const std::string& scriptPath, const std::string& word,
                                      const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                                      const std::string& page, const Params& params) {
  return oneText(run_lua_script(kind, scriptPath, ref, pageValues(requestUri, finalUri), page, params), word);
}

}  // namespace

ScriptResult<std::string> run_process_page_script(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                                                  const std::string& page, const Params& params) {
  return runPageHook(ScriptKind::PROCESS, "scripts/process-page.lua", "process", ref, requestUri, finalUri, page,
                     params);
}

ScriptResult<std::string> run_printer_script(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                                             const std::string& page, const Params& params) {
  return runPageHook(ScriptKind::PRINTER, "scripts/printer.lua", "printer", ref, requestUri, finalUri, page, params);
}

ScriptResult<std::string> run_automate_script(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                                              const std::string& page, const Params& params) {
  return runPageHook(ScriptKind::AUTOMATE, "scripts/automate.lua", "automate", ref, requestUri, finalUri, page,
                     params);
}

ScriptResult<std::string> run_chat_script(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                                          const std::string& page, const Params& params) {
  return runPageHook(ScriptKind::WHENEVER, "scripts/chat.lua", "chat", ref, requestUri, finalUri, page, params);
}

ScriptResult<InterceptResult> run_intercept_script(const RefType& ref, const Uri& requestUri, const Params& params,
                                                   const std::string& requestType) {
  const RequestValues values{
      {"requestpath", requestUri.path}, {"requestquery", requestUri.query}, {"request_type", requestType}};
  auto outcome = run_lua_script(ScriptKind::INTERCEPT, "scripts/intercept.lua", ref, values, "", params);
  if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return std::move(*failure);
  ScriptResults& results = std::get<ScriptResults>(outcome);
  if (results.size() != 2 || !results[0] || !results[1]) return wrongShape("intercept", results);
  std::optional<Uri> uri = parseUriReference(*results[1]);
  // A URL the script made up is the script's failure, not the program's.
  if (!uri) return ScriptFailure{"Lua intercept call error, unreadable URL " + quoteText(*results[1]), ""};
  return InterceptResult{std::move(*results[0]), std::move(*uri)};
}

ScriptResult<std::string> run_sendchat_script(const RefType& ref, const Uri& requestUri, const Params& params) {
  const RequestValues values{{"requestpath", requestUri.path}, {"requestquery", requestUri.query}};
  return oneText(run_lua_script(ScriptKind::WHENEVER, "scripts/sendchat.lua", ref, values, "", params), "chat");
}

void run_sentchat_script(const RefType& ref, const std::string& reply) {
  run_lua_script(ScriptKind::WHENEVER, "scripts/sentchat.lua", ref, {}, reply, {});
}

std::optional<ScriptFailure> run_bot_script(const RefType& ref, const std::string& scriptPath) {
  auto outcome = run_lua_script(ScriptKind::INTERCEPT, scriptPath, ref, {}, "", {});
  if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return std::move(*failure);
  return std::nullopt;
}

}  // namespace tarnwick
