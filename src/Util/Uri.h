// URI references (RFC 3986), parsed by liburiparser. Nothing else in the
// program parses URIs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct UriAuthority {
  std::string userInfo;  // with its trailing "@", or empty
  std::string regName;   // the host as written
  std::string port;      // with its leading ":", or empty
  bool operator==(const UriAuthority&) const = default;
};

// A URI reference split into its components, each kept as written. The
// scheme keeps its ":", the query its "?" and the fragment its "#", so that
// concatenating the parts gives the text back.
struct Uri {
  std::string scheme;
  std::optional<UriAuthority> authority;
  std::string path;
  std::string query;
  std::string fragment;

  bool isAbsolute() const { return !scheme.empty(); }
  // The standard text form: scheme, "//" and authority, path, query, fragment.
  // It holds every secret of the URI; console and log lines show the URI
  // through shownUri (Util/Mask.h).
  std::string toString() const;
  // The host without brackets, lower-cased scheme without ":".
  std::string host() const;
  std::string schemeName() const;
  // Path and query, as sent in an origin-form request line ("/" when empty).
  std::string pathAndQuery() const;
  bool operator==(const Uri&) const = default;
};

// Parses a URI reference (absolute or relative); nothing when it is not one.
std::optional<Uri> parseUriReference(std::string_view text);
// Parses an absolute URI (with a scheme); nothing otherwise.
std::optional<Uri> parseAbsoluteUri(std::string_view text);
// Parses a URI reference; text that is not one is an internal consistency
// failure (callers pass fixed or validated texts).
Uri parse_uri_or_fail(std::string_view text);
// RFC 3986 resolution of a reference against an absolute base.
Uri resolveUri(const Uri& reference, const Uri& base);

}  // namespace tarnwick
