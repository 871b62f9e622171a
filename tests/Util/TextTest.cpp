#include <gtest/gtest.h>

#include "Util/Form.h"
#include "Util/Identification.h"
#include "Util/Md5.h"
#include "Util/Regex.h"
#include "Util/SecretCompare.h"
#include "Util/SessionId.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

using Matches = std::vector<MatchGroups>;

TEST(Identification, Texts) {
  EXPECT_EQ(program_user_agent(), "tarnwick/3.9-davuzada");
  EXPECT_EQ(api_client_tag(), "for=tarnwick+3.9-davuzada+by+Morvane");
}

TEST(Md5, Rfc1321VectorsAndRawBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Bytes above 127 are digested as they are, not re-encoded.
      {"\xe9", "3406877694691ddd1dfb0aca54681407"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(md5_hex(input), digest) << input;
}

TEST(SecretCompare, OnlyAPresentEqualValueOfANonEmptySecretMatches) {
  const struct {
    std::optional<std::string> given;
    std::string expected;
    bool matches;
  } cases[] = {
      {"abc123", "abc123", true},   {"abc124", "abc123", false}, {"ABC123", "abc123", false},
      {"abc12", "abc123", false},   {"abc1234", "abc123", false}, {std::nullopt, "abc123", false},
      {"", "", false},              {std::nullopt, "", false},    {"x", "", false},
      {std::string("a\0c", 3), std::string("a\0c", 3), true}, {std::string("a\0c", 3), "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secretMatches(c.given, c.expected), c.matches) << c.given.value_or("<none>");
}

TEST(MatchGroups, Cases) {
  const struct {
    std::string pattern, subject;
    Matches expected;
  } cases[] = {
      {"a(b)?c", "ac abc", {{""}, {"b"}}},
      {"x(y)", "none here", {}},
      // Leftmost-longest: the longer alternative wins at the same start.
      {"(a|ab)(c|bcd)", "abcd", {{"a", "bcd"}}},
      {"(a*)(a*)", "aaa", {{"aaa", ""}, {"", ""}}},
      // "." and bracket expressions cross line breaks.
      {"<b>(.*)</b>", "<b>1\n2</b>", {{"1\n2"}}},
      {"x([^y]*)y", "x\n\ny", {{"\n\n"}}},
      // Anchors hold only at the ends of the whole subject.
      {"^(a)", "a\na", {{"a"}}},
      {"(a)$", "a\na", {{"a"}}},
      {"^(b)", "ab", {}},
      // Empty matches advance the search by one byte.
      {"(x*)", "ab", {{""}, {""}, {""}}},
      // NUL bytes in the subject do not end it (glibc's "." does not match
      // NUL, a bracket expression does).
      {"b([^x])c", std::string("a\0b\0c b1c", 9), {{std::string(1, '\0')}, {"1"}}},
      {"(c.*)$", std::string("\0c\0", 3), {}},
      {"(c[^x]*)$", std::string("\0c\0", 3), {{std::string("c\0", 2)}}},
      {"PHPSESSID=([0-9a-z]+)", "PHPSESSID=abCd", {{"ab"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_groups(c.pattern, c.subject), c.expected) << c.pattern;
  EXPECT_THROW(match_groups("a(b", "ab"), InternalConsistencyError);
  EXPECT_THROW(match_groups(std::string("a\0", 2), "a"), InternalConsistencyError);
}

TEST(MatchGroups, MultilineAnchors) {
  EXPECT_EQ(match_groups_multiline("^([a-z]+)$", "ab\ncd\n\nef"), (Matches{{"ab"}, {"cd"}, {"ef"}}));
  EXPECT_EQ(match_groups_multiline("^(x)", "yx"), Matches{});
  EXPECT_TRUE(regex_matches_multiline("^line2$", "line1\nline2\nline3"));
  EXPECT_FALSE(regex_matches_multiline("^line2$", "line1 line2"));
  EXPECT_FALSE(regex_matches_multiline("a.b", "a\nb"));
  EXPECT_THROW(regex_matches_multiline("(", ""), InternalConsistencyError);
}

TEST(SessionId, FromCookie) {
  const std::string abc = md5_hex("abc123");
  const struct {
    std::optional<std::string> cookie;
    std::optional<std::string> id;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"x=1; PHPSESSID=abc123", abc},
      {"PHPSESSID=abc123; x=2", abc},
      {"PHPSESSID=abc123XYZ", abc},  // upper case ends the value
      {"PHPSESSID=abc123; PHPSESSID=def456", std::nullopt},
      {"x=1", std::nullopt},
      {"PHPSESSID=", std::nullopt},
      // Only the cookie named exactly PHPSESSID counts.
      {"XPHPSESSID=zzz; PHPSESSID=abc123", abc},
      {"PHPSESSIDX=zzz; PHPSESSID=abc123", abc},
      {"XPHPSESSID=zzz", std::nullopt},
      {"phpsessid=abc123", std::nullopt},
      {"x=PHPSESSID=zzz; PHPSESSID=abc123", abc},
      {"a=1;PHPSESSID=abc123;b=2", abc},
      {"  a=1 ;\tPHPSESSID = abc123 ; b=2", abc},
      {"PHPSESSID= ; x=1", std::nullopt},
      {"PHPSESSID", std::nullopt},
      {";; PHPSESSID=abc123;", abc},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_from_cookie(c.cookie), c.id) << c.cookie.value_or("(none)");
}

TEST(Form, UriParams) {
  using P = FormParams;
  const struct {
    std::string uri;
    std::optional<P> params;
  } cases[] = {
      {"/x", std::nullopt},
      {"/x?", P{}},
      {"/x?a=1&b&c=%41+B", P{{"a", "1"}, {"b", ""}, {"c", "A B"}}},
      {"/x?a=1&a=2&&=v", P{{"a", "1"}, {"a", "2"}, {"", ""}, {"", "v"}}},
      {"/x?p=a=b&%ff=%00", P{{"p", "a=b"}, {"\xff", std::string(1, '\0')}}},
      {"http://h/p?q=%e9t%C3%A9#frag", P{{"q", "\xe9t\xc3\xa9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(get_uri_params(parse_uri_or_fail(c.uri)), c.params) << c.uri;
}

TEST(Form, DecodeKeepsStrayPercent) {
  EXPECT_EQ(formDecode("k=%zz%4%"), (FormParams{{"k", "%zz%4%"}}));
  EXPECT_EQ(formDecode(""), (FormParams{{"", ""}}));
}

TEST(Form, PercentEncodingKeepsLettersDigitsAndTheKeptBytes) {
  const struct {
    std::string text;
    std::string_view kept;
    Blank blank;
    std::string encoded;
  } cases[] = {
      {"Az09", "", Blank::Escaped, "Az09"},
      {"a b", kUnreservedMarks, Blank::Escaped, "a%20b"},
      {"a b", kUnreservedMarks, Blank::AsPlus, "a+b"},
      {"-._~+&=%#", kUnreservedMarks, Blank::AsPlus, "-._~%2B%26%3D%25%23"},
      {"/?:", "/", Blank::Escaped, "/%3F%3A"},
      {std::string("\0\x01\x7f\x80\xab\xff", 6), kUnreservedMarks, Blank::AsPlus, "%00%01%7F%80%AB%FF"},
      {"", kUnreservedMarks, Blank::AsPlus, ""},
  };
  for (const auto& c : cases) {
    std::string out = "x=";
    appendPercentEncoded(out, c.text, c.kept, c.blank);
    EXPECT_EQ(out, "x=" + c.encoded) << c.text;
  }
}

TEST(Form, EncodeRoundTrips) {
  const FormParams params{{"name", "a b&c=d"}, {"pw", "\xe9+%~._-"}, {"", ""}, {"u", "/?:#[]@!$'()*,;\"<"}};
  const std::string body = formEncode(params);
  EXPECT_EQ(body, "name=a+b%26c%3Dd&pw=%E9%2B%25~._-&=&u=/?:#[]@!$'()*,;%22%3C");
  EXPECT_EQ(formDecode(body), params);
  EXPECT_EQ(formEncode({}), "");
}

}  // namespace
}  // namespace tarnwick
