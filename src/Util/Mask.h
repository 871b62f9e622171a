// The one mask that stands for a secret wherever a value would otherwise be
// printed: console lines, text logs, failure texts and the page-load table.
// Secrets are session cookies, the values of form parameters whose name
// holds "pass" in any case (also inside a URI's query), the "response" of a
// request for "/login.php" (the challenge login's digest of the password,
// which a word list turns back into it) and the password in a URI's user
// part ("name:password@host"). The requests themselves carry the real
// values; only what is shown is masked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Util/Uri.h"

namespace tarnwick {

// The fixed text shown in place of every secret. It needs no escaping in a
// URI query and decodes to itself as a form value.
inline constexpr std::string_view kSecretMask = "********";

// The path of the challenge login, whose "response" parameter is secret.
inline constexpr std::string_view kLoginPath = "/login.php";

using NameValuePairs = std::vector<std::pair<std::string, std::string>>;

// Whether the value of the parameter `name` of a request for `path` is
// secret: the name holds "pass" in any case ("password", "oldpassword",
// "PASSWD"), or the path is "/login.php" and the name is "response".
bool isSecretParam(std::string_view name, std::string_view path);

// The pairs in order, with the value of every secret pair (isSecretParam
// with the request's path; "" for none) replaced by the mask.
NameValuePairs maskPasswordParams(const NameValuePairs& params, std::string_view path = "");
std::optional<NameValuePairs> maskPasswordParams(const std::optional<NameValuePairs>& params,
                                                 std::string_view path = "");

// A query text (without "?") of a request for `path` with the value of
// every piece whose decoded name is secret replaced by the mask; other
// pieces stay byte for byte.
std::string maskQueryPasswords(std::string_view query, std::string_view path = "");

// An authority text ("name:password@host:port") or a user part alone
// ("name:password@") with a non-empty password, the text between the first
// ":" and the last "@", replaced by the mask. Without "@", or with no
// password ("name@", "name:@"), the text stays as it is.
std::string maskUserInfoPassword(std::string_view authority);

// The URI with its query masked as above (for the URI's own path) and a
// password in its user part masked.
Uri maskUriPasswords(const Uri& uri);

// The text of the URI as console lines, log lines and failure texts show
// it: maskUriPasswords, written out.
std::string shownUri(const Uri& uri);

// A free text (a log label, a request-timing text, a quoted URL) with the
// secrets of the URIs it holds masked: every query that follows a "?" has
// its secret values masked (a query right after "/login.php" as that
// path's), and every authority that follows a "//" at
// the start of the text or after a ":", a blank or a double quote has its
// user-part password masked. A query or an authority ends at a blank, a
// control character, a double quote, "#" or the end of the text; an
// authority also at "/" or "?".
std::string maskTextPasswords(std::string_view text);

// A cookie text ("a=1; b=2") with every value masked, names kept.
std::string maskCookieText(std::string_view cookie);
// A Set-Cookie value with the cookie's value (first "=" to first ";")
// masked; its name and attributes kept.
std::string maskSetCookieValue(std::string_view value);
// The header list with every Set-Cookie value (any case of the name)
// masked as above.
NameValuePairs maskSetCookieHeaders(const NameValuePairs& headers);

// Values prepared for printing with every secret masked: URIs, texts holding
// URIs (maskTextPasswords) and name/value lists are masked, optional values,
// lists and pairs are masked element by element, every other value is shown
// as it is.
template <class T>
T maskSecrets(const T& value);

namespace mask_detail {
template <class T>
struct Masker {
  static T apply(const T& v) { return v; }
};
template <>
struct Masker<std::string> {
  static std::string apply(const std::string& v) { return maskTextPasswords(v); }
};
template <>
struct Masker<Uri> {
  static Uri apply(const Uri& v) { return maskUriPasswords(v); }
};
template <>
struct Masker<NameValuePairs> {
  static NameValuePairs apply(const NameValuePairs& v) { return maskPasswordParams(v); }
};
template <class T>
struct Masker<std::optional<T>> {
  static std::optional<T> apply(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return maskSecrets(*v);
  }
};
template <class T>
struct Masker<std::vector<T>> {
  static std::vector<T> apply(const std::vector<T>& v) {
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(maskSecrets(e));
    return out;
  }
};
template <class A, class B>
struct Masker<std::pair<A, B>> {
  static std::pair<A, B> apply(const std::pair<A, B>& v) { return {maskSecrets(v.first), maskSecrets(v.second)}; }
};
}  // namespace mask_detail

template <class T>
T maskSecrets(const T& value) {
  return mask_detail::Masker<T>::apply(value);
}

}  // namespace tarnwick
