#include "Util/Regex.h"

#include <regex.h>

#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// A compiled pattern, freed when it goes out of scope.
class CompiledRegex {
 public:
  CompiledRegex(std::string_view pattern, bool multiline) {
    if (pattern.find('\0') != std::string_view::npos)
      throw InternalConsistencyError("regular expression holds a NUL byte");
    const std::string text(pattern);
    const int rc = regcomp(&regex_, text.c_str(), REG_EXTENDED | (multiline ? REG_NEWLINE : 0));
    if (rc != 0) {
      char message[256];
      regerror(rc, &regex_, message, sizeof message);
      throw InternalConsistencyError("invalid regular expression \"" + text + "\": " + message);
    }
  }
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  ~CompiledRegex() { regfree(&regex_); }

  size_t groupCount() const { return regex_.re_nsub; }

  // Searches subject[start, end) with the whole subject as context. Fills
  // matches[0..groupCount] with offsets into the subject. The subject's
  // bytes must be followed by a NUL byte: regexec implementations and
  // their sanitizer wrappers may look for one even with REG_STARTEND.
  bool search(const std::string& subject, size_t start, bool multiline, std::vector<regmatch_t>& matches) const {
    matches.assign(groupCount() + 1, regmatch_t{-1, -1});
    matches[0].rm_so = static_cast<regoff_t>(start);
    matches[0].rm_eo = static_cast<regoff_t>(subject.size());
    int flags = REG_STARTEND;
    // "^" may match at the search start only at the start of the subject
    // (or, in multi-line mode, just after a line feed).
    if (start > 0 && !(multiline && subject[start - 1] == '\n')) flags |= REG_NOTBOL;
    return regexec(&regex_, subject.data(), matches.size(), matches.data(), flags) == 0;
  }

 private:
  regex_t regex_{};
};

std::vector<MatchGroups> allMatches(std::string_view pattern, std::string_view subjectView, bool multiline) {
  const CompiledRegex regex(pattern, multiline);
  const std::string subject(subjectView);
  std::vector<MatchGroups> result;
  std::vector<regmatch_t> m;
  size_t start = 0;
  while (start <= subject.size() && regex.search(subject, start, multiline, m)) {
    MatchGroups groups;
    for (size_t g = 1; g < m.size(); ++g) {
      if (m[g].rm_so < 0) groups.emplace_back();
      else groups.emplace_back(subjectView.substr(m[g].rm_so, m[g].rm_eo - m[g].rm_so));
    }
    result.push_back(std::move(groups));
    const auto end = static_cast<size_t>(m[0].rm_eo);
    start = end > static_cast<size_t>(m[0].rm_so) ? end : end + 1;
  }
  return result;
}

}  // namespace

std::vector<MatchGroups> match_groups(std::string_view pattern, std::string_view subject) {
  return allMatches(pattern, subject, false);
}

std::vector<MatchGroups> match_groups_multiline(std::string_view pattern, std::string_view subject) {
  return allMatches(pattern, subject, true);
}

bool regex_matches_multiline(std::string_view pattern, std::string_view subject) {
  const CompiledRegex regex(pattern, true);
  std::vector<regmatch_t> m;
  return regex.search(std::string(subject), 0, true, m);
}

}  // namespace tarnwick
