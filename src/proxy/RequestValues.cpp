/*
 * Helpers without shared state that derive script parameters, labels and forwarded headers from a
 * request or a game reply.
 */
#include "proxy/RequestValues.h"

#include "Util/Form.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {
namespace {

void appendParams(Params& out, const std::optional<Params>& params) {
  if (params) out.insert(out.end(), params->begin(), params->end());
}

}  // namespace

Params requestParamList(const Uri& requestUri, const std::optional<Params>& bodyParams) {
  Params out;
  appendParams(out, get_uri_params(requestUri));
  appendParams(out, bodyParams);
  return out;
}

// Nothing is merged: if a is 1 in the request URI, 2 in the final URI and 3 in the body, the list
// holds three entries for a, in that order.
Params scriptParamList(const Uri& requestUri, const Uri& finalUri, const std::optional<Params>& bodyParams) {
  Params out;
  appendParams(out, get_uri_params(requestUri));
  appendParams(out, get_uri_params(finalUri));
  appendParams(out, bodyParams);
  return out;
}

std::string requestType(const std::optional<Params>& bodyParams) { return bodyParams ? "POST" : "GET"; }

std::string printedUri(const Uri& uri) { return printValue(uri); }

std::string shownFailure(const ScriptFailure& failure) { return failure.message + "\n" + failure.traceback; }

bool holdsControlByte(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20. After
    // the cast, a UTF-8 byte such as 0xC3 is 195 and is accepted.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
  }
  return false;
}

HeaderList passedOnHeaders(const HeaderList& headers) {
  HeaderList out;
  for (const auto& header : headers)
    if ((header.first == "Set-Cookie" || header.first == "Location") && !holdsControlByte(header.second))
      out.push_back(header);
  return out;
}

}  // namespace tarnwick
