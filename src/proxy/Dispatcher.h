// The request handlers that the browser-side server calls for each queued
// request: the dispatcher of page-class requests and the chat handler, and
// the per-request record maker they share with bot-script mode.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Brelm/HttpLowlevel/Message.h"
#include "Records/Records.h"

namespace tarnwick {

// Gives the response for one request: (request URI, body parameters or none
// for a request without body, the connection handler's base record).
// Failures pass to the caller, which answers with its error reply.
using RequestHandler =
    std::function<Response(const Uri& requestUri, const std::optional<Params>& bodyParams, const RefType& base)>;

// Finds or makes the game-server session of a browser cookie and a
// game-server base URL text, as the connection handler does for a request.
using SessionFinder =
    std::function<ServerSessionType(const std::optional<std::string>& cookie, const std::string& baseUrlText)>;

// The full per-request record: the base record with the page functions in
// place, and stateValid set when the status and the character state could
// be loaded. Never fails for a failed state load.
RefType makeRef(const RefType& base);

// The dispatcher of page-class requests (handleRequest). findSession serves
// the login, whose new cookie gets a session of its own.
RequestHandler makeRequestDispatcher(SessionFinder findSession);

// The handler of chat-class requests (handleChat): "/newchatmessages.php",
// "/submitnewchat.php" and "/favicon.ico".
RequestHandler makeChatHandler();

}  // namespace tarnwick
