/*
 * Answers chat requests by path. handleChat puts the chat processing into its own copy of the
 * record and passes that on: a submitted line meets a script before it is sent, a poll meets one
 * after it is fetched, and other paths are only fetched. In both chat cases the server's reply is
 * logged before a script receives it, so the log holds the text as it arrived.
 */
#include "proxy/ChatHandler.h"

#include "Logging/ChatLog.h"
#include "Util/Form.h"
#include "Util/Mask.h"
#include "proxy/PageProcessing.h"
#include "proxy/RequestValues.h"
#include "proxy/Responses.h"

namespace tarnwick {
namespace {

// The plain fetch through the chat record's page function.
PageResult plainFetch(const RefType& chat, const Uri& uri, const std::optional<Params>& bodyParams) {
  return refProcessPage(chat)(chat, uri, bodyParams).get().page;
}

// Sends the chat line (possibly rewritten) and gives the game server's reply.
std::string sendChatLine(const RoadParts& parts, const RefType& chat, const Uri& uri,
                         const std::optional<Params>& bodyParams) {
  const PageResult reply = plainFetch(chat, uri, bodyParams);
  log_chat_messages(chat, reply.body);
  // The line has been sent: what sentchat.lua makes of the reply, and any
  // failure of running it, must not turn the sent line into an error.
  try {
    parts.scripts.sentchat(chat, reply.body);
  } catch (...) {
  }
  return reply.body;
}

std::string submitChat(const RoadParts& parts, const RefType& chat, const Uri& requestUri,
                       const std::optional<Params>& bodyParams) {
  // The script runs before anything is sent, and its result decides. A failure or an empty text
  // sends the line as it came, and the marker sends a replacement.
  const ScriptResult<std::string> result =
      parts.scripts.sendchat(chat, requestUri, requestParamList(requestUri, bodyParams));
  if (const auto* failure = std::get_if<ScriptFailure>(&result)) {
    chat.globalStuff->services.console.printLine("sendchat error: " + shownFailure(*failure));
    return sendChatLine(parts, chat, requestUri, bodyParams);
  }
  const std::string& text = std::get<std::string>(result);
  if (text.empty()) return sendChatLine(parts, chat, requestUri, bodyParams);
  // The marker is cut off: "//tarnwick:sendgraf:hello" sends "hello" as the line.
  if (text.starts_with(kSendMarker))
    return sendChatLine(parts, chat, withChatLine(requestUri, text.substr(kSendMarker.size())), bodyParams);
  // Any other text is itself the reply to the player, and nothing goes to the game server.
  return text;
}

std::string pollChat(const RoadParts& parts, const RefType& chat, const Uri& requestUri,
                     const std::optional<Params>& bodyParams) {
  const PageResult fetched = plainFetch(chat, requestUri, bodyParams);
  log_chat_messages(chat, fetched.body);
  // The script gets both the URI asked for and the one the fetch ended at, which can differ.
  const ScriptResult<std::string> result = parts.scripts.chat(chat, requestUri, fetched.uri, fetched.body,
                                                              scriptParamList(requestUri, fetched.uri, bodyParams));
  if (const auto* failure = std::get_if<ScriptFailure>(&result)) {
    chat.globalStuff->services.console.printLine("chat error: " + shownFailure(*failure));
    return fetched.body;
  }
  return std::get<std::string>(result);
}

}  // namespace

Uri withChatLine(const Uri& requestUri, const std::string& graf) {
  std::optional<Params> params = get_uri_params(requestUri);
  if (!params) throw InternalConsistencyError("a chat line to send without a query: " + shownUri(requestUri));
  // Parameters with other names keep their value and place; a query without "graf" gains none.
  for (auto& [name, value] : *params)
    if (name == "graf") value = graf;
  Uri rewritten = requestUri;
  rewritten.query = "?" + queryEncode(*params);
  return rewritten;
}

Response handleChat(const RoadPartsPtr& parts, const Uri& requestUri, const std::optional<Params>& bodyParams,
                    const RefType& base) {
  // A copy, so the caller's record keeps its own page processing.
  RefType chat = base;
  chat.processingStuff = chatProcessingStuff(parts);
  std::string page;
  // The path must match exactly; the query plays no part in the choice.
  if (requestUri.path == "/submitnewchat.php")
    page = submitChat(*parts, chat, requestUri, bodyParams);
  else if (requestUri.path == "/newchatmessages.php")
    page = pollChat(*parts, chat, requestUri, bodyParams);
  else
    page = plainFetch(chat, requestUri, bodyParams).body;
  return plainResponse(std::move(page),
                       {{"Content-Type", "application/json; charset=UTF-8"}, {"Cache-Control", "no-cache"}});
}

}  // namespace tarnwick
