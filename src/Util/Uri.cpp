/*
 * Splits URI references into parts that keep their delimiters, and joins or resolves them again. A
 * text goes through parseInto, where uriparser accepts or refuses it, and then through fromParsed,
 * which takes scheme and authority from the parser's ranges and cuts the rest out of the text.
 * Resolving writes both URIs as text, lets uriparser combine them and parses the outcome anew. The
 * parser's ranges point into the text it was given, so that text must outlive its UriHolder.
 */
#include "Util/Uri.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <memory>

#include "Util/Mask.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// Owns what uriparser allocates for one URI and frees it only once `parsed` is set. It cannot be
// copied, since two holders would free the same members.
struct UriHolder {
  UriUriA uri{};
  bool parsed = false;
  UriHolder() = default;
  UriHolder(const UriHolder&) = delete;
  UriHolder& operator=(const UriHolder&) = delete;
  ~UriHolder() {
    if (parsed) uriFreeUriMembersA(&uri);
  }
};

std::string rangeText(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

bool rangeSet(const UriTextRangeA& r) { return r.first != nullptr; }

bool parseInto(UriHolder& holder, std::string_view text) {
  const char* errorPos = nullptr;
  const char* first = text.data();
  const char* afterLast = text.data() + text.size();
  // An empty view may carry a null pointer, which uriparser refuses, so both ends then point at a
  // real string.
  if (text.empty()) {
    static const char kEmpty[] = "";
    first = afterLast = kEmpty;
  }
  if (uriParseSingleUriExA(&holder.uri, first, afterLast, &errorPos) != URI_SUCCESS) return false;
  holder.parsed = true;
  return true;
}

// The parser accepts the whole text only when nothing follows the reference.
Uri fromParsed(const UriUriA& u, std::string_view text) {
  Uri out;
  // The ":" counts in the size that is skipped next: "http:" drops 5 characters and leaves
  // "//host/a".
  if (rangeSet(u.scheme)) out.scheme = rangeText(u.scheme) + ":";
  // uriparser has no single range for the authority: it is present when the
  // text after the scheme starts with "//".
  std::string_view rest = text.substr(out.scheme.size());
  if (rest.substr(0, 2) == "//") {
    UriAuthority a;
    if (rangeSet(u.userInfo)) a.userInfo = rangeText(u.userInfo) + "@";
    a.regName = rangeText(u.hostText);
    // The host range leaves out the brackets of an IP literal, so "//[::1]:80" needs them put back
    // to give "[::1]" and ":80".
    if (u.hostData.ip6 != nullptr || u.hostData.ipFuture.first != nullptr) a.regName = "[" + a.regName + "]";
    if (rangeSet(u.portText)) a.port = ":" + rangeText(u.portText);
    else {
      // "host:" with an empty port keeps its colon.
      std::string_view auth = rest.substr(2);
      auth = auth.substr(0, auth.find_first_of("/?#"));
      // Colons also occur inside an IP literal. Without brackets a last colon belongs to the port,
      // as in "host:"; with them only one right after "]" does, as in "[::1]:".
      if (!auth.empty() && auth.back() == ':' && auth.find(']') == std::string_view::npos) a.port = ":";
      else if (auth.size() > 1 && auth.back() == ':' && auth[auth.size() - 2] == ']') a.port = ":";
    }
    out.authority = a;
    rest = rest.substr(2);
    // With no delimiter left the search gives npos; min turns it into the length, which leaves an
    // empty rest where substr would throw.
    rest = rest.substr(std::min(rest.size(), rest.find_first_of("/?#")));
  }
  // Path, query and fragment are taken from the text itself so that they
  // stay exactly as written.
  size_t q = rest.find_first_of("?#");
  out.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    rest = rest.substr(q);
    size_t f = rest.find('#');
    // The first delimiter decides: "/a?b=1#c" gives "/a", "?b=1" and "#c", while in "/a#c?d" the
    // "?" stays part of the fragment "#c?d".
    if (rest[0] == '?') {
      out.query = std::string(rest.substr(0, f));
      if (f != std::string_view::npos) out.fragment = std::string(rest.substr(f));
    } else {
      out.fragment = std::string(rest);
    }
  }
  return out;
}

std::string authorityText(const UriAuthority& a) { return "//" + a.userInfo + a.regName + a.port; }

}  // namespace

std::string Uri::toString() const {
  return scheme + (authority ? authorityText(*authority) : "") + path + query + fragment;
}

std::string Uri::host() const {
  if (!authority) return {};
  std::string h = authority->regName;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can have.
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return h;
}

std::string Uri::schemeName() const {
  std::string s = scheme.empty() ? "" : scheme.substr(0, scheme.size() - 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The fragment is left out. An empty path with the query "?a=1" gives "/?a=1".
std::string Uri::pathAndQuery() const {
  std::string p = path.empty() ? "/" : path;
  return p + query;
}

std::optional<Uri> parseUriReference(std::string_view text) {
  UriHolder holder;
  if (!parseInto(holder, text)) return std::nullopt;
  return fromParsed(holder.uri, text);
}

std::optional<Uri> parseAbsoluteUri(std::string_view text) {
  auto u = parseUriReference(text);
  if (!u || !u->isAbsolute()) return std::nullopt;
  return u;
}

Uri parse_uri_or_fail(std::string_view text) {
  auto u = parseUriReference(text);
  if (!u) throw InternalConsistencyError("not a URI reference: " + maskTextPasswords(text));
  return *u;
}

Uri resolveUri(const Uri& reference, const Uri& base) {
  // These strings are declared before the holders and so destroyed after them, because the parsed
  // ranges point into them.
  const std::string refText = reference.toString();
  const std::string baseText = base.toString();
  const auto cannotResolve = [&] {
    return InternalConsistencyError("cannot resolve URI " + shownUri(reference) + " against " + shownUri(base));
  };
  UriHolder ref, b, result;
  if (!parseInto(ref, refText) || !parseInto(b, baseText)) throw cannotResolve();
  // Strict resolution keeps a reference that has a scheme as absolute, even when the base has the
  // same scheme.
  if (uriAddBaseUriExA(&result.uri, &ref.uri, &b.uri, URI_RESOLVE_STRICTLY) != URI_SUCCESS) throw cannotResolve();
  result.parsed = true;
  int chars = 0;
  if (uriToStringCharsRequiredA(&result.uri, &chars) != URI_SUCCESS)
    throw InternalConsistencyError("cannot write resolved URI");
  // The required count leaves out the terminating zero: 20 characters need a buffer of 21, cut
  // back to 20 afterwards.
  std::string out(static_cast<size_t>(chars) + 1, '\0');
  if (uriToStringA(out.data(), &result.uri, chars + 1, nullptr) != URI_SUCCESS)
    throw InternalConsistencyError("cannot write resolved URI");
  out.resize(static_cast<size_t>(chars));
  return parse_uri_or_fail(out);
}

}  // namespace tarnwick
