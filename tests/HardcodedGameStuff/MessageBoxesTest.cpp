#include <gtest/gtest.h>

#include "HardcodedGameStuff/MessageBoxes.h"
#include "Util/Regex.h"

namespace tarnwick {
namespace {

const std::string M(kContentBlockMarker);
const std::string E(kPageEndTags);

// The whole-page pattern whose split contentBlockStart finds.
const std::string kPattern = "^(.+)(" + M + ")(.+)(" + E + ")(.*)$";
// The same with "." spelled as "any byte", because glibc's "." never
// matches a NUL byte. Its groups 1, 3, 4, 6 and 7 are those of kPattern.
const std::string kAnyBytePattern = "^((.|[^.])+)(" + M + ")((.|[^.])+)(" + E + ")((.|[^.])*)$";

// The five groups that the plain search implies.
std::optional<MatchGroups> searchGroups(const std::string& page) {
  const std::optional<size_t> start = contentBlockStart(page);
  if (!start) return std::nullopt;
  const size_t end = page.rfind(E);
  return MatchGroups{page.substr(0, *start), M, page.substr(*start + M.size(), end - *start - M.size()), E,
                     page.substr(end + E.size())};
}

std::optional<MatchGroups> patternGroups(const std::string& pattern, const std::string& page,
                                         const std::vector<size_t>& picked) {
  const std::vector<MatchGroups> matches = match_groups(pattern, page);
  if (matches.empty()) return std::nullopt;
  EXPECT_EQ(matches.size(), 1u);
  MatchGroups out;
  for (size_t i : picked) out.push_back(matches.front().at(i));
  return out;
}

TEST(MessageBoxes, PlainSearchSplitsPagesAsThePatternDoes) {
  const std::string nul("\0", 1);
  const std::vector<std::string> pages = {
      "",
      "no marker at all</body></html>",
      M + "x" + E,                                // marker at the very first byte
      "a" + M + E,                                // nothing between marker and end tags
      "a" + M + "x" + E,                          // the smallest page with a block
      "a" + M + "1" + M + "2" + E,                // two markers: the second
      M + "z" + M + "x" + E,                      // first at 0, second usable
      "a" + M + "1" + M + E,                      // the second leaves nothing before the end tags
      "a" + M + "x" + E + M + "y",                // a marker after the last end tags
      "a" + M + "x" + E + "tail" + E + "rest\n",  // the last end tags count
      "a" + M + E + E,                            // end tags as the middle
      "a" + M + "x</body></html",                 // end tags cut short
      "a<div style='overflow: auto'><center><tabl" + E,
      "<html>\n<body>\n" + M + ">\n<tr>\n" + E + "\n",
      "<!doctype html><html><body>" + M + " width=95%><tr><td>page</td></tr></table></center></div>" + E,
      "a\xe9\xff" + M + "\x80x" + E + "\xfe",
  };
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    EXPECT_EQ(searchGroups(page), patternGroups(kPattern, page, {0, 1, 2, 3, 4}));
    EXPECT_EQ(searchGroups(page), patternGroups(kAnyBytePattern, page, {0, 2, 3, 5, 6}));
  }
  // NUL bytes are ordinary page bytes for the search.
  for (const std::string& page : {"a" + nul + M + nul + E + nul, nul + M + "x" + E, "a" + M + nul + E}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(searchGroups(page), patternGroups(kAnyBytePattern, page, {0, 2, 3, 5, 6}));
  }
}

TEST(MessageBoxes, BoxGoesInFrontOfTheContentBlockOrAtTheTop) {
  struct Case {
    std::string page;
    std::string expected;
  };
  const std::string box =
      "<center><table width=95%><tr><td><pre style=\"color: red\">x &lt; y &amp; z</pre></td></tr>"
      "</table></center><br>";
  const std::string shortBox = "<pre style=\"color: red\">x &lt; y &amp; z</pre>";
  const std::string nul("\0", 1);
  const std::string nulPage = "<body>" + nul + M + "\xe9" + E + nul;
  const std::vector<Case> cases = {
      {"", shortBox},
      {"<!doctype html><p>plain</p>", shortBox + "<!doctype html><p>plain</p>"},
      {M + "x" + E, shortBox + M + "x" + E},
      {"<body>" + M + "1" + M + "2" + E + "rest", "<body>" + M + "1" + box + M + "2" + E + "rest"},
      {nulPage, nulPage.substr(0, 7) + box + nulPage.substr(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(addErrorMessageToPage("x < y & z", c.page), c.expected);
  }
  EXPECT_EQ(addColoredMessageToPage("green", "ok", "p"), "<pre style=\"color: green\">ok</pre>p");
}

// Failure texts carry outside text (a game's redirect target, a script's
// error value): in the box it is text, never markup.
TEST(MessageBoxes, MessageIsEscapedInBothBoxes) {
  const std::string nul("\0", 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Error parsing redirect: unreadable location \"<svg/onload=alert(1)>\"",
       "Error parsing redirect: unreadable location &quot;&lt;svg/onload=alert(1)&gt;&quot;"},
      {"</pre><script>x()</script>", "&lt;/pre&gt;&lt;script&gt;x()&lt;/script&gt;"},
      {"a & b 'c' &amp;", "a &amp; b &#39;c&#39; &amp;amp;"},
      {"line\ntab\t\xe9\xff" + nul + "end", "line\ntab\t\xe9\xff" + nul + "end"},
      {"", ""},
  };
  const std::string page = "<body>" + M + "x" + E;
  for (const auto& [message, shown] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(addErrorMessageToPage(message, "p"), "<pre style=\"color: red\">" + shown + "</pre>p");
    EXPECT_EQ(addErrorMessageToPage(message, page),
              "<body><center><table width=95%><tr><td><pre style=\"color: red\">" + shown +
                  "</pre></td></tr></table></center><br>" + M + "x" + E);
  }
}

}  // namespace
}  // namespace tarnwick
