// POSIX extended regular expressions (glibc <regex.h>), leftmost-longest,
// case-sensitive. Subjects are bytes and may hold NUL bytes (glibc's "."
// does not match a NUL byte; bracket expressions do). Patterns are
// compiled at every call; a pattern that does not compile (or holds a NUL
// byte) throws InternalConsistencyError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The capture groups of one match, in order; a group that took no part in
// the match gives the empty text. The whole match is not included.
using MatchGroups = std::vector<std::string>;

// Every non-overlapping match from left to right, each search starting where
// the previous match ended (one byte further after an empty match, so the
// search always advances). Single-line mode: "." and bracket expressions
// match a line break too, "^" and "$" match only at the very start and end
// of the subject.
std::vector<MatchGroups> match_groups(std::string_view pattern, std::string_view subject);

// The same in multi-line mode: "^" and "$" also match just after and just
// before every line feed, and "." does not match a line feed.
std::vector<MatchGroups> match_groups_multiline(std::string_view pattern, std::string_view subject);

// Whether the pattern matches anywhere in the subject, in multi-line mode.
bool regex_matches_multiline(std::string_view pattern, std::string_view subject);

}  // namespace tarnwick
