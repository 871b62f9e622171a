/*
 * Converts between lists of name/value pairs and percent-encoded text. The two encoders share one
 * loop and differ only in the set of bytes they keep as they are. The decoder splits the raw text
 * at "&" and "=" before it decodes a piece, so an encoded "&" or "=" inside a value never splits
 * it. It has no failure result: a "%" that starts no valid escape is copied.
 */
#include "Util/Form.h"

namespace tarnwick {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      // With the loop's own step this passes the whole escape, so a decoded "%" is not looked at
      // again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Besides letters and digits, a request body carries these as they are.
constexpr std::string_view kBodyKept = "-._~:/?#[]@!$'()*,;";
// A query keeps only the other unreserved characters, so that no value can
// end the query ("#") or start another parameter ("&").
constexpr std::string_view kQueryKept = kUnreservedMarks;

std::string encodeParams(const FormParams& params, std::string_view kept) {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out.push_back('&');
    appendPercentEncoded(out, params[i].first, kept, Blank::AsPlus);
    // Written for an empty value too, so the name "a" alone becomes "a=".
    out.push_back('=');
    appendPercentEncoded(out, params[i].second, kept, Blank::AsPlus);
  }
  return out;
}

}  // namespace

void appendPercentEncoded(std::string& out, std::string_view text, std::string_view kept, Blank blank) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        kept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (b == ' ' && blank == Blank::AsPlus) {
      out.push_back('+');
    } else {
      appendPercentEscape(out, b);
    }
  }
}

void appendPercentEscape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xf]);
}

FormParams formDecode(std::string_view text) {
  FormParams params;
  size_t start = 0;
  while (true) {
    const size_t amp = text.find('&', start);
    // A length of npos takes the rest of the text. After a final "&" start equals the size, which
    // substr allows, and an empty last piece follows.
    const std::string_view piece = text.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) params.emplace_back(decodeComponent(piece), std::string());
    else params.emplace_back(decodeComponent(piece.substr(0, eq)), decodeComponent(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

std::optional<FormParams> get_uri_params(const Uri& uri) {
  if (uri.query.empty() || uri.query[0] != '?') return std::nullopt;
  // Without this case formDecode would return one pair of empty texts for "?".
  if (uri.query.size() == 1) return FormParams{};
  return formDecode(std::string_view(uri.query).substr(1));
}

std::string formEncode(const FormParams& params) { return encodeParams(params, kBodyKept); }

std::string queryEncode(const FormParams& params) { return encodeParams(params, kQueryKept); }

std::optional<std::string> firstParam(const FormParams& params, std::string_view name) {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::nullopt;
}

}  // namespace tarnwick
