#include "proxy/Responses.h"

#include <utility>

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

}  // namespace tarnwick
