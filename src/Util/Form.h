// application/x-www-form-urlencoded forms: URI query parameters and request
// bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Util/Uri.h"

namespace tarnwick {

using FormParams = std::vector<std::pair<std::string, std::string>>;

// Decodes a form text: pieces split at every "&", each split at its first
// "=" (no "=" gives an empty value); in names and values "+" becomes a
// blank and "%" with two hex digits the byte of that code; any other "%"
// stays. Order and repeated names are kept. The empty text gives one pair
// of empty texts, as any empty piece does.
FormParams formDecode(std::string_view text);

// The URI's query parameters: absent when the URI has no query, the empty
// list for "?" alone, else formDecode of the text after "?".
std::optional<FormParams> get_uri_params(const Uri& uri);

// Encodes parameters as a request body "name=value&..." in their order: a
// blank as "+"; letters, digits and - . _ ~ : / ? # [ ] @ ! $ ' ( ) * , ; as
// they are; every other byte (among them & = + % and bytes above 127) as
// "%" and two upper-case hex digits.
std::string formEncode(const FormParams& params);

// Encodes parameters as a URI query (without "?") in their order: a blank
// as "+"; letters, digits and - . _ ~ as they are; every other byte as "%"
// and two upper-case hex digits, so no value can end the query or start
// another parameter.
std::string queryEncode(const FormParams& params);

// Percent-encoding, the one rule for every text put into a URI or a form:
// letters, digits and the bytes of `kept` are appended as they are, a
// blank as "+" where Blank::AsPlus says so, and every other byte as its
// escape, "%" and two upper-case hexadecimal digits.
enum class Blank { AsPlus, Escaped };
void appendPercentEncoded(std::string& out, std::string_view text, std::string_view kept, Blank blank);
void appendPercentEscape(std::string& out, unsigned char byte);

// The marks that a URI keeps unreserved besides letters and digits.
inline constexpr std::string_view kUnreservedMarks = "-._~";

// The value of the first parameter with that name.
std::optional<std::string> firstParam(const FormParams& params, std::string_view name);

}  // namespace tarnwick
