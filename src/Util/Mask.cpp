#include "Util/Mask.h"

#include <strings.h>

#include <algorithm>

#include "Util/Form.h"

namespace tarnwick {
namespace {

// True when a query piece ("name=value" or "name") names a secret.
bool isSecretPiece(std::string_view piece, std::string_view path) {
  const size_t eq = piece.find('=');
  const FormParams decoded = formDecode(piece.substr(0, eq));
  return decoded.size() == 1 && isSecretParam(decoded.front().first, path);
}

bool endsQueryInText(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= ' ' || b == 127 || c == '"' || c == '#';
}

bool endsAuthorityInText(char c) { return endsQueryInText(c) || c == '/' || c == '?'; }

// Where the next query from `from` on starts: after its "?".
size_t findQueryStart(std::string_view text, size_t from) {
  const size_t mark = text.find('?', from);
  return mark == std::string_view::npos ? mark : mark + 1;
}

// Where the next authority from `from` on starts: after a "//" at the start
// of the text or after a ":", a blank or a double quote.
size_t findAuthorityStart(std::string_view text, size_t from) {
  for (size_t at = text.find("//", from); at != std::string_view::npos; at = text.find("//", at + 1)) {
    if (at == 0) return at + 2;
    const char before = text[at - 1];
    if (before == ':' || before == '"' || static_cast<unsigned char>(before) <= ' ') return at + 2;
  }
  return std::string_view::npos;
}

// The free text with every span it holds replaced by mask(span), all else
// kept. A span starts where findStart(text, from) says (npos: none from
// `from` on) and runs up to the first byte that endsSpan takes or the end of
// the text.
template <typename FindStart, typename EndsSpan, typename Mask>
std::string maskSpans(std::string_view text, FindStart findStart, EndsSpan endsSpan, Mask mask) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = findStart(text, pos);
    if (start == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    size_t end = start;
    while (end < text.size() && !endsSpan(text[end])) ++end;
    out += text.substr(pos, start - pos);
    out += mask(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

}  // namespace

bool isSecretParam(std::string_view name, std::string_view path) {
  static constexpr std::string_view kPass = "pass";
  for (size_t at = 0; at + kPass.size() <= name.size(); ++at)
    if (strncasecmp(name.data() + at, kPass.data(), kPass.size()) == 0) return true;
  return path == kLoginPath && name == "response";
}

NameValuePairs maskPasswordParams(const NameValuePairs& params, std::string_view path) {
  NameValuePairs out = params;
  for (auto& [name, value] : out) {
    if (isSecretParam(name, path)) value = kSecretMask;
  }
  return out;
}

std::optional<NameValuePairs> maskPasswordParams(const std::optional<NameValuePairs>& params,
                                                 std::string_view path) {
  if (!params) return std::nullopt;
  return maskPasswordParams(*params, path);
}

std::string maskQueryPasswords(std::string_view query, std::string_view path) {
  std::string out;
  out.reserve(query.size());
  size_t start = 0;
  while (true) {
    const size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (isSecretPiece(piece, path)) {
      const size_t eq = piece.find('=');
      out += piece.substr(0, eq);
      out += '=';
      out += kSecretMask;
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

std::string maskUserInfoPassword(std::string_view authority) {
  const size_t at = authority.rfind('@');
  const size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon + 1 >= at)
    return std::string(authority);
  return std::string(authority.substr(0, colon + 1)) + std::string(kSecretMask) + std::string(authority.substr(at));
}

Uri maskUriPasswords(const Uri& uri) {
  Uri out = uri;
  if (out.authority) out.authority->userInfo = maskUserInfoPassword(out.authority->userInfo);
  // No query, or "?" alone, has nothing to mask.
  if (uri.query.size() > 1) out.query = "?" + maskQueryPasswords(std::string_view(uri.query).substr(1), uri.path);
  return out;
}

std::string shownUri(const Uri& uri) { return maskUriPasswords(uri).toString(); }

std::string maskTextPasswords(std::string_view text) {
  // A query span is a view into `text`: what stands before its "?" tells
  // whether it belongs to the login path.
  const auto maskQuery = [text](std::string_view query) {
    const std::string_view before = text.substr(0, static_cast<size_t>(query.data() - text.data()) - 1);
    return maskQueryPasswords(query, before.ends_with(kLoginPath) ? kLoginPath : std::string_view());
  };
  const std::string queriesMasked = maskSpans(text, findQueryStart, endsQueryInText, maskQuery);
  return maskSpans(queriesMasked, findAuthorityStart, endsAuthorityInText, maskUserInfoPassword);
}

std::string maskCookieText(std::string_view cookie) {
  std::string out;
  size_t pos = 0;
  while (pos <= cookie.size()) {
    const size_t end = std::min(cookie.find(';', pos), cookie.size());
    const std::string_view piece = cookie.substr(pos, end - pos);
    const size_t equals = piece.find('=');
    out += equals == std::string_view::npos ? piece : piece.substr(0, equals + 1);
    if (equals != std::string_view::npos) out += kSecretMask;
    if (end == cookie.size()) break;
    out += ';';
    pos = end + 1;
  }
  return out;
}

std::string maskSetCookieValue(std::string_view value) {
  const size_t semicolon = value.find(';');
  return maskCookieText(value.substr(0, semicolon)) +
         std::string(semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon));
}

NameValuePairs maskSetCookieHeaders(const NameValuePairs& headers) {
  NameValuePairs out = headers;
  for (auto& header : out)
    if (strcasecmp(header.first.c_str(), "Set-Cookie") == 0) header.second = maskSetCookieValue(header.second);
  return out;
}

}  // namespace tarnwick
