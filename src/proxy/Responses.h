// The builders of the responses the browser receives. Every reply of the
// proxy except the "still loading" 503 is made by one of them. The reason
// text is always empty and no length header is added: the end of the
// connection ends the body.
#pragma once

#include <string>

#include "Brelm/HttpLowlevel/Message.h"

namespace tarnwick {

// The status code and exactly the given headers.
Response makeResponse(int code, Headers headers, std::string body);
// Status 200 and exactly the given headers.
Response plainResponse(std::string body, Headers headers = {});
// Status 200: the extra headers, then "Content-Type" "text/html;
// charset=UTF-8" and "Cache-Control" "no-cache".
Response htmlResponse(std::string body, Headers extraHeaders = {});
// As htmlResponse with status 302.
Response redirectResponse(std::string body, Headers extraHeaders = {});

}  // namespace tarnwick
