// The chat-class requests: the chat poll "/newchatmessages.php", a chat line
// "/submitnewchat.php" and the site icon "/favicon.ico". They are fetched
// without the page scripts; the chat scripts read and rewrite the chat, and
// the chat log keeps what the game server sent.
#pragma once

#include <optional>
#include <string>

#include "Brelm/HttpLowlevel/Message.h"
#include "Records/Records.h"
#include "proxy/RoadParts.h"

namespace tarnwick {

// The text at the start of sendchat.lua's result that asks for the chat line
// to be sent with the rest of the result as its "graf".
inline constexpr std::string_view kSendMarker = "//tarnwick:sendgraf:";

// The request URI with its query rebuilt from its parameters in order,
// every "graf" taking the new text; names and values percent-encoded
// (queryEncode), so that no text can end the query or start a parameter.
// A URI without query is an InternalConsistencyError.
Uri withChatLine(const Uri& requestUri, const std::string& graf);

// handleChat: the reply with "Content-Type" "application/json;
// charset=UTF-8" and "Cache-Control" "no-cache" (the game server's headers
// are not passed on). Script failures print "sendchat error: " or "chat
// error: " and keep the text as it was; sentchat.lua's result and any
// failure of running it are ignored; a failed fetch passes to the caller.
Response handleChat(const RoadPartsPtr& parts, const Uri& requestUri, const std::optional<Params>& bodyParams,
                    const RefType& base);

}  // namespace tarnwick
