/*
 * Builds the browser's replies and adjusts their headers. The HTML and redirect builders share
 * withPageHeaders, which ends in makeResponse, while withSafetyHeaders and withGameContentType
 * take a finished reply by value and return it changed. withGameContentType needs a reply that
 * already has a Content-Type, because it overwrites values and adds no header.
 */
#include "proxy/Responses.h"

#include <strings.h>

#include <optional>
#include <string_view>
#include <utility>

#include "proxy/RequestValues.h"

namespace tarnwick {

namespace {

Response withPageHeaders(int code, std::string body, Headers headers) {
  headers.emplace_back("Content-Type", "text/html; charset=UTF-8");
  headers.emplace_back("Cache-Control", "no-cache");
  return makeResponse(code, std::move(headers), std::move(body));
}

}  // namespace

Response makeResponse(int code, Headers headers, std::string body) {
  return Response{code, "", std::move(headers), std::move(body)};
}

Response plainResponse(std::string body, Headers headers) {
  return makeResponse(200, std::move(headers), std::move(body));
}

Response htmlResponse(std::string body, Headers extraHeaders) {
  return withPageHeaders(200, std::move(body), std::move(extraHeaders));
}

Response redirectResponse(std::string body, Headers extraHeaders) {
  return withPageHeaders(302, std::move(body), std::move(extraHeaders));
}

Response withSafetyHeaders(Response response) {
  response.headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "same-origin");
  return response;
}

namespace {

std::optional<std::string> typeOfFileName(const std::string& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".js", "text/javascript"}, {".css", "text/css"},      {".png", "image/png"},
      {".gif", "image/gif"},      {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},   {".svg", "image/svg+xml"}, {".json", "application/json"}};
  // Lowering the path first lets /images/Logo.PNG match .png. The order of the table does not
  // matter, since a name ending in .json does not end in .js.
  const std::string name = asciiLowered(path);
  for (const auto& [ending, type] : kTypes)
    if (name.ends_with(ending)) return std::string(type);
  return std::nullopt;
}

std::optional<std::string> gameContentType(const Uri& finalUri, const Headers& gameHeaders) {
  // Once there is at least one game header the file name is not consulted, even if Content-Type is
  // missing.
  if (gameHeaders.empty()) return typeOfFileName(finalUri.path);
  const std::optional<std::string> type = findHeader(gameHeaders, "Content-Type");
  // A blank value counts as absent, so it cannot replace the type the reply already has.
  if (!type || type->find_first_not_of(" \t") == std::string::npos || holdsControlByte(*type)) return std::nullopt;
  // The substring test also catches application/xhtml+xml and types with a charset suffix.
  if (asciiLowered(*type).find("html") != std::string::npos) return std::nullopt;
  return type;
}

}  // namespace

Response withGameContentType(Response response, const Uri& finalUri, const Headers& gameHeaders) {
  const std::optional<std::string> type = gameContentType(finalUri, gameHeaders);
  if (!type) return response;
  // Names are compared without regard to case and each match is overwritten, so repeated
  // Content-Type headers cannot disagree.
  for (Header& header : response.headers)
    if (strcasecmp(header.first.c_str(), "Content-Type") == 0) header.second = *type;
  return response;
}

}  // namespace tarnwick
