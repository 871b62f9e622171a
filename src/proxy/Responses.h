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

// The response with the headers every reply to the browser carries added
// last: "X-Frame-Options" "SAMEORIGIN", "X-Content-Type-Options" "nosniff"
// and "Referrer-Policy" "same-origin", so that no other site frames the
// proxy's pages, has its replies read as another type, or learns its
// addresses.
Response withSafetyHeaders(Response response);

// A game page's reply with the game's own content type, so that a script,
// a style sheet or an image is not taken for HTML (which nosniff forbids):
// the game server's Content-Type when its headers hold one that is not
// HTML; without game headers (a page that intercept.lua made itself rather
// than got through a page request, or a failure's page), the type
// of the final URI's file name ending: ".js" "text/javascript", ".css"
// "text/css", ".png", ".gif", ".jpg"/".jpeg", ".ico" "image/x-icon", ".svg"
// "image/svg+xml", ".json" "application/json". Otherwise the reply stays
// as it is. The type replaces the reply's Content-Type headers.
Response withGameContentType(Response response, const Uri& finalUri, const Headers& gameHeaders);

}  // namespace tarnwick
