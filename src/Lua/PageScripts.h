// The page-script runners: the request pipeline hands a request to the Lua
// script of each hook through these, and gets back the script's result or a
// failure of two texts (message, traceback). Script paths are relative to
// the working directory (GlobalRefStuff::workingDirectory).
//
// A failure that is not the script's own (a missing script file) is raised
// as an exception; an error value of any type is the script's failure.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "Records/Records.h"

namespace tarnwick {

// A failed set-up or run: the message shown to the player, and Lua's
// traceback (empty when there is none).
struct ScriptFailure {
  std::string message;
  std::string traceback;
  bool operator==(const ScriptFailure&) const = default;
};

template <class T>
using ScriptResult = std::variant<T, ScriptFailure>;

// What intercept.lua returns: the page and the URL it stands for.
struct InterceptResult {
  std::string page;
  Uri uri;
};

// scripts/process-page.lua (PROCESS), scripts/printer.lua (PRINTER),
// scripts/automate.lua (AUTOMATE), scripts/chat.lua (WHENEVER): the new page
// or chat text. params is the parameter list the caller composed.
ScriptResult<std::string> run_process_page_script(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                                                  const std::string& page, const Params& params);
ScriptResult<std::string> run_printer_script(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                                             const std::string& page, const Params& params);
ScriptResult<std::string> run_automate_script(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                                              const std::string& page, const Params& params);
ScriptResult<std::string> run_chat_script(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                                          const std::string& page, const Params& params);
// scripts/intercept.lua (INTERCEPT); requestType is "GET" or "POST".
ScriptResult<InterceptResult> run_intercept_script(const RefType& ref, const Uri& requestUri, const Params& params,
                                                   const std::string& requestType);
// scripts/sendchat.lua (WHENEVER): "" sends the chat line unchanged.
ScriptResult<std::string> run_sendchat_script(const RefType& ref, const Uri& requestUri, const Params& params);
// scripts/sentchat.lua (WHENEVER) with the game server's reply; the
// outcome is dropped.
void run_sentchat_script(const RefType& ref, const std::string& reply);
// The bot script at the path, once, as INTERCEPT. What it returns is
// dropped; a Lua error or a failed set-up comes back, so that bot-script
// mode can end with a failure status.
std::optional<ScriptFailure> run_bot_script(const RefType& ref, const std::string& scriptPath);

}  // namespace tarnwick
