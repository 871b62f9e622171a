/*
 * Checks the text notation in which values are printed and read back: quoted texts, integers,
 * lists, tuples, maps and optional values. printValue and read_or_nothing are held against each
 * other, first with fixed texts and then by round trips of nested values. Other tests cover what
 * the reader takes beyond the printer's own output, the wider ReadingRules::requestParameters, and
 * the message read_e throws where read_or_nothing gives nullopt. Text is handled as bytes, so a
 * char outside printable ASCII appears as an escape.
 */
#include "Util/PrintedNotation.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using StateSet = std::map<std::string, std::string>;

// Takes the length because building a string from a bare literal would stop at its first zero
// byte.
std::string bytes(const char* s, std::size_t n) { return std::string(s, n); }

TEST(PrintedNotation, QuotedTextEscapesAndReadsBack) {
  const struct {
    // Some literals are split, as in "\x0E" "A", because a C++ hex escape takes in every hex digit
    // that follows it.
    std::string text;
    // The printer puts \& where the next char would change the escape: \SO before "H" would read
    // as \SOH, and \233 before "1" as \2331. Elsewhere it is left out, so \SO before "A" prints as
    // \SOA. The two bytes C3 A9 print as \195\169, not as one character.
    std::string printed;
  } cases[] = {
      {"", R"("")"},
      {"x y", R"("x y")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {" ~'/", R"(" ~'/")"},
      {"a\nb", R"("a\nb")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {"\x0EH", R"("\SO\&H")"},
      {"\x0E", R"("\SO")"},
      {"\x0E" "A", R"("\SOA")"},
      {"\x01H", R"("\SOHH")"},
      {bytes("\0" "1", 2), R"("\NUL1")"},
      {"\x02\x03\x04\x05\x06\x0F\x10\x11\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F",
       R"("\STX\ETX\EOT\ENQ\ACK\SI\DLE\DC1\DC4\NAK\SYN\ETB\CAN\EM\SUB\ESC\FS\GS\RS\US")"},
      {"\x7F", R"("\DEL")"},
      {"\xE9" "1", R"("\233\&1")"},
      {"\xE9", R"("\233")"},
      {"\xE9x", R"("\233x")"},
      {"\x80\xFF", R"("\128\255")"},
      {"\xC3\xA9", R"("\195\169")"},
      {"\xFF" "99", R"("\255\&99")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printValue(c.text), c.printed) << c.printed;
    EXPECT_EQ(read_or_nothing<std::string>(c.printed), c.text) << c.printed;
  }
}

TEST(PrintedNotation, ReaderAcceptsFurtherEscapes) {
  const struct {
    std::string quoted;
    // The bytes read, or nullopt when the text is refused. A number up to 255 gives that single
    // byte and a larger one its UTF-8 form: \255 is FF, but \256 is C4 80. The highest number
    // taken is 1114111, which is 0x10FFFF. Control escapes count from "@", so \^Z is 26, and a
    // lower-case letter there is refused.
    std::optional<std::string> bytes;
  } cases[] = {
      {R"("\'")", "'"},
      {R"("\x41\X")", std::nullopt},
      {R"("\x41\o101\65")", "AAA"},
      {R"("\x4a\x4A")", "JJ"},
      {R"("\^A\^@\^Z\^_")", "\x01" + bytes("\0", 1) + "\x1A\x1F"},
      {R"("\^a")", std::nullopt},
      {R"("a\&b\&")", "ab"},
      {R"("\SOH\SO\&H\SO")", "\x01\x0EH\x0E"},
      {R"("\BEL\BS\HT\LF\VT\FF\CR\SP")", "\a\b\t\n\v\f\r "},
      {R"("\233")", "\xE9"},
      {R"("\255\256")", "\xFF\xC4\x80"},
      {R"("\x20AC")", "\xE2\x82\xAC"},
      {R"("\x10FFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\1114111")", "\xF4\x8F\xBF\xBF"},
      {R"("\x110000")", std::nullopt},
      {R"("\99999999999999999999")", std::nullopt},
      {R"("\x")", std::nullopt},
      {R"("\o8")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\SX")", std::nullopt},
      {"\"raw\ttab\nand\xC3\xA9\"", "raw\ttab\nand\xC3\xA9"},
      {R"("unterminated)", std::nullopt},
      {R"("ends in \")", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_or_nothing<std::string>(c.quoted), c.bytes) << c.quoted;
}

TEST(PrintedNotation, ShapesPrint) {
  const Uri uri = parse_uri_or_fail("/main.php?x=1");
  EXPECT_EQ(printValue(StateSet{}), "fromList []");
  // Entries come out in the map's key order, which compares bytes, so "Z" stands before "a".
  EXPECT_EQ(printValue(StateSet{{"b", ""}, {"a", "1"}, {"Z", "q\""}}), R"(fromList [("Z","q\""),("a","1"),("b","")])");
  EXPECT_EQ(printValue(Params{}), "[]");
  EXPECT_EQ(printValue(Params{{"a", "1"}, {"b", "x y"}}), R"([("a","1"),("b","x y")])");
  EXPECT_EQ(printValue(std::pair<std::string, std::optional<std::string>>("1520", std::nullopt)),
            R"(("1520",Nothing))");
  EXPECT_EQ(printValue(std::pair<std::string, std::optional<std::string>>("1520", "1498")),
            R"(("1520",Just "1498"))");
  EXPECT_EQ(printValue(std::make_tuple(std::string("a"), int64_t{-1}, std::vector<int64_t>{512, 0})),
            R"(("a",-1,[512,0]))");
  EXPECT_EQ(printValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  // The digits print bare, without the quotes a text would get, and may exceed any machine
  // integer.
  EXPECT_EQ(printValue(IntegerDigits{"-123456789012345678901234567890"}), "-123456789012345678901234567890");
  EXPECT_EQ(printValue(uri), "/main.php?x=1");
  // Printing a URI masks its passwords, so such a URI does not read back as the same value.
  EXPECT_EQ(printValue(parse_uri_or_fail("http://u:pw@h/p?password=x")), "http://u:********@h/p?password=********");
  EXPECT_EQ(printValue(std::make_pair(uri, std::optional<Params>(Params{{"pwd", "x"}}))),
            R"((/main.php?x=1,Just [("pwd","x")]))");
  EXPECT_EQ(printValue(std::vector<ScriptKind>{ScriptKind::WHENEVER, ScriptKind::INTERCEPT}), "[WHENEVER,INTERCEPT]");
  EXPECT_EQ(printValue("lit"), R"("lit")");
}

// Prints a value, reads it back, and checks the trailing-line-end rule.
template <class T>
void expectRoundTrip(const T& value) {
  const std::string printed = printValue(value);
  // When T is itself an optional, an empty value must still become a filled outer optional;
  // otherwise a value read as Nothing could not be told from a text that failed to read.
  const std::optional<T> expected(value);
  // A stray raw byte fails here whether char is signed or not: it is then either negative or above
  // 126.
  for (char c : printed) ASSERT_TRUE(c >= 32 && c <= 126) << printed;
  EXPECT_EQ(read_or_nothing<T>(printed), expected) << printed;
  EXPECT_EQ(read_or_nothing<T>(printed + "\n"), expected) << printed;
  EXPECT_EQ(read_or_nothing<T>(printed + "\n\n"), std::nullopt) << printed;
  EXPECT_EQ(read_or_nothing<T>(printed + " "), std::nullopt) << printed;
  // White space in front is free in any amount, while after the value only a single line end is
  // allowed.
  EXPECT_EQ(read_or_nothing<T>(" \t\n" + printed), expected) << printed;
}

TEST(PrintedNotation, NestedShapesRoundTrip) {
  // Eleven bytes chosen to need nearly every kind of escape: a zero byte, 0E before "H" and E9
  // before "1" for the \& separator, a quote, a backslash, DEL and line ends.
  const std::string odd = bytes("\0\x0EH\xE9" "1\"\\\x7F\xFF\r\n", 11);
  // The last pair holds an empty text, which has to stay distinct from the Nothing of the first.
  expectRoundTrip(std::vector<std::pair<std::string, std::optional<std::string>>>{
      {"1520", std::nullopt}, {"1521", "1498"}, {odd, odd}, {"", std::string()}});
  expectRoundTrip(StateSet{{"a", "1"}, {odd, "x y"}, {"", ""}});
  expectRoundTrip(StateSet{});
  expectRoundTrip(std::optional<StateSet>(StateSet{{"k", "v"}}));
  // This value prints as Just Nothing: the outer optional is filled and the inner one is empty.
  expectRoundTrip(std::optional<std::optional<int64_t>>(std::optional<int64_t>()));
  expectRoundTrip(std::vector<std::tuple<std::string, int64_t, std::vector<std::string>>>{
      {"a", -5, {}}, {odd, std::numeric_limits<int64_t>::min(), {"x", odd}}});
  expectRoundTrip(std::vector<std::vector<std::string>>{{}, {"a"}, {}});
}

TEST(PrintedNotation, ReaderAcceptanceRule) {
  using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(read_or_nothing<StateSet>("fromList [(\"a\",\"1\")]\n"), (StateSet{{"a", "1"}}));
  EXPECT_EQ(read_or_nothing<StateSet>("fromList [(\"a\",\"1\")]\n\n"), std::nullopt);
  // White space may stand between any two tokens. Keys need not be sorted, and of two equal keys
  // the later wins, so "b" ends as "3".
  EXPECT_EQ(read_or_nothing<StateSet>(" fromList\n[ ( \"b\" ,\t\"1\" ) , (\"a\",\"2\"),(\"b\",\"3\") ]"),
            (StateSet{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(read_or_nothing<StateSet>("fromList[]"), StateSet{});
  EXPECT_EQ(read_or_nothing<Pairs>("[(\"a\",Just\"x\"),(\"b\", Nothing )]"),
            (Pairs{{"a", "x"}, {"b", std::nullopt}}));
  // A word has to end where its name ends, so Justx and fromListx are refused, as are a trailing
  // comma, a missing bracket and anything left after the value.
  for (const char* bad : {"fromListx []", "fromList", "fromList [(\"a\")]", "[(\"a\",Justx)]",
                          "[(\"a\",Nothingx)]", "[(\"a\",\"x\")]", "[(\"a\",Just \"x\"),]", "[(\"a\",Just \"x\")",
                          "[(\"a\",Just \"x\"))]", "", "\n", "[] []"}) {
    EXPECT_EQ(read_or_nothing<Pairs>(bad), std::nullopt) << bad;
  }
  // Differs from the list below only in its last element: 0x without digits makes the whole list
  // unreadable instead of being skipped.
  EXPECT_EQ(read_or_nothing<std::vector<int64_t>>("[0x1F, 0o17,-0x10,0XfF,12,-0,0x]"), std::nullopt);
  EXPECT_EQ(read_or_nothing<std::vector<int64_t>>("[0x1F, 0o17,-0x10,0XfF,12,-0,007]"),
            (std::vector<int64_t>{31, 15, -16, 255, 12, 0, 7}));
  EXPECT_EQ(read_or_nothing<std::vector<int64_t>>("[9223372036854775807,-9223372036854775808]"),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}));
  // One step past either end of int64_t is refused, not wrapped or clamped. A minus must touch its
  // digits, and a plus is not part of the notation.
  for (const char* bad : {"[9223372036854775808]", "[-9223372036854775809]", "[0x8000000000000000]", "[- 1]",
                          "[+1]", "[1.5]", "[0o8]"}) {
    EXPECT_EQ(read_or_nothing<std::vector<int64_t>>(bad), std::nullopt) << bad;
  }
}

TEST(PrintedNotation, TopLevelIntegersAreDecimalOnly) {
  const struct {
    std::string text;
    // Result of read_or_nothing<int64_t>, which takes only decimal digits when the integer is the
    // whole text.
    std::optional<int64_t> decimal;
    // Result of readNotationInteger, which also takes the prefixed forms: 0x10 gives 16 and -0o10
    // gives -8.
    std::optional<int64_t> notation;
  } cases[] = {
      {"42", 42, 42},
      {"42\n", 42, 42},
      {" 42", 42, 42},
      {"\t-7", -7, -7},
      {"42 ", std::nullopt, std::nullopt},
      {"42\n\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"4x", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, 16},
      {"-0o10", std::nullopt, -8},
      {"+1", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_or_nothing<int64_t>(c.text), c.decimal) << c.text;
    EXPECT_EQ(readNotationInteger(c.text), c.notation) << c.text;
  }
}

// Decimal, 0x hexadecimal and 0o octal integers of any size, at the top
// level (IntegerDigits, readNotationInteger) and inside lists, tuples and
// maps. As IntegerDigits every value keeps its digits; as int64_t a value
// out of its range does not read.
TEST(PrintedNotation, IntegersInEveryFormAndSize) {
  const struct {
    std::string text;
    // Always decimal and in its shortest form, whatever the input looked like: 007 gives "7" and
    // -0x0 gives "0".
    std::optional<std::string> digits;  // absent: no integer
    bool fits = true;                   // within int64_t
  } cases[] = {
      {"512", "512"},
      {"0x10", "16"},
      {"0X1f", "31"},
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551615", false},
      {"-0x10", "-16"},
      {"0o17", "15"},
      {"-0O777", "-511"},
      {"007", "7"},
      {"-0", "0"},
      {"-0x0", "0"},
      {"0x0000000000000000000001", "1"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808", false},
      {"-0x8000000000000000", "-9223372036854775808"},
      {"-0x8000000000000001", "-9223372036854775809", false},
      {"99999999999999999999999999999999", "99999999999999999999999999999999", false},
      {"0x1000000000000000000000000", "79228162514264337593543950336", false},
      {"-0o1000000000000000000000000000000", "-1237940039285380274899124224", false},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"0o8", std::nullopt},
      {"0b1", std::nullopt},
      {"- 1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"x10", std::nullopt},
  };
  using Tuple = std::tuple<std::string, int64_t, std::vector<int64_t>>;
  using BigTuple = std::tuple<std::string, IntegerDigits, std::vector<IntegerDigits>>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IntegerDigits> big = c.digits ? std::optional(IntegerDigits{*c.digits}) : std::nullopt;
    // The fits flag has to be checked first, because std::stoll throws on a value outside its
    // range.
    const std::optional<int64_t> small = c.digits && c.fits ? std::optional(std::stoll(*c.digits)) : std::nullopt;
    EXPECT_EQ(read_or_nothing<IntegerDigits>(c.text), big);
    EXPECT_EQ(read_or_nothing<IntegerDigits>(" " + c.text + "\n"), big);
    EXPECT_EQ(readNotationInteger(c.text), small);
    // Builds the expected list of two equal elements for either integer type. The text repeats the
    // integer so that it is read once before a comma and once before the closing bracket.
    const auto list = [](const auto& v) { return std::optional(std::vector{v, v}); };
    EXPECT_EQ(read_or_nothing<std::vector<IntegerDigits>>("[" + c.text + ", " + c.text + "]"),
              big ? list(*big) : std::nullopt);
    EXPECT_EQ(read_or_nothing<std::vector<int64_t>>("[" + c.text + "," + c.text + "]"),
              small ? list(*small) : std::nullopt);
    // For 0x10 this is ("t",0x10,[0x10]). An integer that does not read, or does not fit int64_t,
    // makes the whole tuple fail.
    const std::string tuple = "(\"t\"," + c.text + ",[" + c.text + "])";
    EXPECT_EQ(read_or_nothing<Tuple>(tuple), small ? std::optional(Tuple{"t", *small, {*small}}) : std::nullopt);
    EXPECT_EQ(read_or_nothing<BigTuple>(tuple), big ? std::optional(BigTuple{"t", *big, {*big}}) : std::nullopt);
    const std::string map = "fromList [(\"k\",Just " + c.text + ")]";
    using Map = std::map<std::string, std::optional<int64_t>>;
    using BigMap = std::map<std::string, std::optional<IntegerDigits>>;
    EXPECT_EQ(read_or_nothing<Map>(map), small ? std::optional(Map{{"k", small}}) : std::nullopt);
    EXPECT_EQ(read_or_nothing<BigMap>(map), big ? std::optional(BigMap{{"k", big}}) : std::nullopt);
    if (big) {
      // What was read from hexadecimal or octal prints as decimal, and that must give the same
      // digits again.
      EXPECT_EQ(read_or_nothing<IntegerDigits>(printValue(*big)), big);
    }
  }
}

TEST(PrintedNotation, IntegersOfAnySizeCompareByValue) {
  const struct {
    std::string a, b;
    // The order of a relative to b, by value and not by text: leading zeros do not count, -0
    // equals 0, and between negative numbers the one with more digits is the smaller, so -2 is
    // greater than -10.
    std::strong_ordering order;
  } cases[] = {
      {"1520", "1498", std::strong_ordering::greater},
      {"1498", "1498", std::strong_ordering::equal},
      {"1498", "01498", std::strong_ordering::equal},
      {"-0", "0", std::strong_ordering::equal},
      {"99999999999999999999", "9223372036854775807", std::strong_ordering::greater},
      {"-99999999999999999999", "-9223372036854775808", std::strong_ordering::less},
      {"-1", "1", std::strong_ordering::less},
      {"-2", "-10", std::strong_ordering::greater},
      {"123456789012345678901", "123456789012345678902", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareIntegers(IntegerDigits{c.a}, IntegerDigits{c.b}), c.order) << c.a << " " << c.b;
    // Comparing 0 with an ordering turns it around, so swapped arguments must give greater for
    // less and leave equal as it is.
    EXPECT_EQ(compareIntegers(IntegerDigits{c.b}, IntegerDigits{c.a}), 0 <=> c.order) << c.a << " " << c.b;
  }
}

// Parameter lists handed back by scripts may hold gaps in their texts and
// the byte 160 as white space; the notation itself has neither.
TEST(PrintedNotation, RequestParameterRulesAddTheGapAndByte160) {
  const std::string nbsp = "\xA0";
  const struct {
    std::string text;
    // Expected under the default rules, where a backslash before white space is no escape and byte
    // 160 counts only as text inside quotes.
    std::optional<Params> notation;
    std::optional<Params> requestParameters;
  } cases[] = {
      {R"([("a\   \b","1")])", std::nullopt, Params{{"ab", "1"}}},
      {"[(\"a\\\n\t \\b\",\"\\ \\\")]", std::nullopt, Params{{"ab", ""}}},
      {"[(\"a\\" + nbsp + "\\b\",\"1\")]", std::nullopt, Params{{"ab", "1"}}},
      {R"([("\233\ \1","x"),("\SO\ \H","y")])", std::nullopt, Params{{"\xE9" "1", "x"}, {"\x0EH", "y"}}},
      {R"([("a\\","1")])", Params{{"a\\", "1"}}, Params{{"a\\", "1"}}},
      {R"([("a\ b","1")])", std::nullopt, std::nullopt},
      {R"([("a\ ","1")])", std::nullopt, std::nullopt},
      {nbsp + "[" + nbsp + "(" + nbsp + "\"a\"" + nbsp + "," + nbsp + "\"1\"" + nbsp + ")" + nbsp + "]",
       std::nullopt, Params{{"a", "1"}}},
      {"[(\"" + nbsp + "\",\"1\")]", Params{{nbsp, "1"}}, Params{{nbsp, "1"}}},
      {"[]" + nbsp, std::nullopt, std::nullopt},
      {"[]\n", Params{}, Params{}},
      {"\xC2\xA0[]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_or_nothing<Params>(c.text), c.notation);
    EXPECT_EQ(read_or_nothing<Params>(c.text, ReadingRules::requestParameters), c.requestParameters);
  }
}

TEST(PrintedNotation, ReadEFailureText) {
  EXPECT_EQ(read_e<int64_t>(" 18481\n"), 18481);
  // Runs the read and returns the message it throws. When nothing is thrown, the fixed text makes
  // the comparison fail readably.
  const auto failure = [](auto read) -> std::string {
    try {
      read();
    } catch (const TarnwickException& e) {
      EXPECT_EQ(e.kind(), TarnwickException::Kind::Internal);
      return e.display();
    }
    return "no failure";
  };
  EXPECT_EQ(failure([] { read_e<int64_t>("4x"); }),
            R"(Internal error: read_e error: for type ("4x",Nothing): Maybe Int)");
  // The message shows the input in the notation itself, so quotes and line ends appear escaped and
  // the message stays on one line.
  EXPECT_EQ(failure([] { read_e<std::string>("a\"\n\n"); }),
            R"(Internal error: read_e error: for type ("a\"\n\n",Nothing): Maybe [Char])");
  // 0x10000000000000000 is one more than 64 bits can hold, so it fails as int64_t but reads as
  // IntegerDigits below.
  EXPECT_EQ(failure([] { read_e<std::vector<int64_t>>("[0x10000000000000000]"); }),
            R"(Internal error: read_e error: for type ("[0x10000000000000000]",Nothing): Maybe [Int])");
  EXPECT_EQ(read_e<std::vector<IntegerDigits>>("[0x10000000000000000]"),
            std::vector<IntegerDigits>{{"18446744073709551616"}});
  EXPECT_EQ(failure([] { read_e<StateSet>("x"); }),
            R"(Internal error: read_e error: for type ("x",Nothing): Maybe (Map [Char] [Char]))");
  using Listed = std::vector<std::pair<int64_t, std::optional<std::string>>>;
  EXPECT_EQ(notationTypeName<Listed>(), "[(Int,Maybe [Char])]");
  // A Maybe inside a Maybe gets parentheses, as the Map above does, while a list needs none
  // because its brackets already enclose it.
  EXPECT_EQ(notationTypeName<std::optional<std::optional<int64_t>>>(), "Maybe (Maybe Int)");
}

}  // namespace
}  // namespace tarnwick
