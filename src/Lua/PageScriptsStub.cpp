// Stand-in until the script host is built: pages and chat pass through
// unchanged, intercept.lua and the bot script report that no script host
// exists.
#include "Lua/PageScripts.h"

namespace tarnwick {

namespace {
ScriptFailure notBuilt() { return {"the script host is not built yet", ""}; }
}  // namespace

ScriptResult<std::string> run_process_page_script(const RefType&, const Uri&, const Uri&, const std::string& page,
                                                  const Params&) {
  return page;
}
ScriptResult<std::string> run_printer_script(const RefType&, const Uri&, const Uri&, const std::string& page,
                                             const Params&) {
  return page;
}
ScriptResult<std::string> run_automate_script(const RefType&, const Uri&, const Uri&, const std::string& page,
                                              const Params&) {
  return page;
}
ScriptResult<std::string> run_chat_script(const RefType&, const Uri&, const Uri&, const std::string& page,
                                          const Params&) {
  return page;
}
ScriptResult<InterceptResult> run_intercept_script(const RefType&, const Uri&, const Params&, const std::string&) {
  return notBuilt();
}
ScriptResult<std::string> run_sendchat_script(const RefType&, const Uri&, const Params&) { return std::string(); }
void run_sentchat_script(const RefType&, const std::string&) {}
void run_bot_script(const RefType&, const std::string&) { throw InternalError(notBuilt().message); }

}  // namespace tarnwick
