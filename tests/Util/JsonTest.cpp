/*
 * Fixes what the JSON reader accepts and, byte for byte, what the writer produces. The reader
 * takes only an object or array at the top level, and the writer puts a lone scalar into an array,
 * so that its output can be read again. Numbers keep the text they were read with until they are
 * asked for as a double or written in normal form. The tests are mostly tables of inputs and
 * expected results, and the last ones send written text through the reader again.
 */
#include "Util/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

using Kind = JsonValue::Kind;

// The text must start with its bracket at the first byte, while blanks after the end are allowed,
// with \v, \f and the byte 0xA0 among them. An exponent of ten digits is refused, but leading
// zeros do not count towards its length.
TEST(JsonReader, AcceptsAndRefusesWholeTexts) {
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {"[1,null,3]", true},
      {"{}", true},
      {"[]", true},
      {"[1] \n", true},
      {"[1]\t\v\f\r\n \xA0", true},
      {"[ 1 ,\xA0 2 ]", true},
      {"{ \"a\" : 1 , \"b\":[true,false,null]}", true},
      {"5", false},
      {"\"x\"", false},
      {"null", false},
      {" {}", false},
      {"\n[]", false},
      {"", false},
      {"[1]x", false},
      {"[1][2]", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\"}", false},
      {"{\"a\":1,}", false},
      {"{1:2}", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[+1]", false},
      {"[1e]", false},
      {"[-]", false},
      {"[tru]", false},
      {"[\"a]", false},
      {"[\"a\tb\"]", false},
      {"[\"\\x\"]", false},
      {"[1", false},
      {"[1e1234567890]", false},
      {"[1e000000000000000001]", true},
  };
  for (const auto& c : cases) {
    if (c.readable) {
      EXPECT_NO_THROW(readJson(c.text)) << c.text;
    } else {
      EXPECT_THROW(readJson(c.text), JsonParseError) << c.text;
    }
  }
}

// Three outcomes: an object and no problem, readable text of another kind with the caller's own
// message, and unreadable text with the parser's message, which is returned and not thrown.
TEST(JsonReader, ReadsAnObjectOrSaysWhatIsWrong) {
  const struct {
    std::string text;
    bool object;
    std::string problem;
  } cases[] = {
      {R"({"a":1})", true, ""},
      {"[1,2]", false, "no object here"},
      {"[1]x", false, "JSON parse error at byte 3: unexpected text after the closing bracket"},
  };
  for (const auto& c : cases) {
    std::string problem;
    const std::optional<JsonValue> object = readJsonObject(c.text, "no object here", problem);
    EXPECT_EQ(object.has_value(), c.object) << c.text;
    if (object) {
      EXPECT_EQ(writeJson(*object), c.text);
    }
    EXPECT_EQ(problem, c.problem) << c.text;
  }
}

TEST(JsonReader, ErrorTextNamesTheProblemAndOffset) {
  try {
    readJson("[1]x");
    // Reached only if the reader accepted the text. Offsets count from 0: "[1]" takes bytes 0 to
    // 2, so the stray x is at 3.
    FAIL();
  } catch (const JsonParseError& e) {
    EXPECT_STREQ(e.what(), "JSON parse error at byte 3: unexpected text after the closing bracket");
  }
}

TEST(JsonReader, KeepsOrderDuplicatesAndNumberTexts) {
  const JsonValue v = readJson("{\"b\":1.50,\"a\":null,\"b\":-2e+3,\"c\":[true,\"x\"]}");
  ASSERT_EQ(v.kind(), Kind::Object);
  const auto& m = v.asObject();
  ASSERT_EQ(m.size(), 4u);
  // Members stay in the order of the text, and both named "b" are kept; only the lookup by name
  // has to choose one.
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[0].second.numberText(), "1.50");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_TRUE(m[1].second.isNull());
  EXPECT_EQ(m[2].second.numberText(), "-2e+3");
  EXPECT_DOUBLE_EQ(v.member("b")->asDouble(), -2000);  // the later member wins
  EXPECT_EQ(v.member("z"), nullptr);
  EXPECT_EQ(v.member("c")->asArray()[1].asString(), "x");
  // Asking for the wrong kind throws and converts nothing.
  EXPECT_THROW(v.member("c")->asString(), InternalConsistencyError);
}

TEST(JsonReader, StringEscapesBecomeBytes) {
  const struct {
    std::string json;
    std::string bytes;
  } cases[] = {
      {R"(["a\"b\\c\/d"])", "a\"b\\c/d"},
      {R"(["\b\f\n\r\t"])", "\b\f\n\r\t"},
      {R"(["\u0041\u00e9"])", "A\xC3\xA9"},
      {R"(["\u00E9\u20ac"])", "\xC3\xA9\xE2\x82\xAC"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["\u0000x"])", std::string("\0x", 2)},
      {"[\"\xC3\xA9\xFF\x80\"]", "\xC3\xA9\xFF\x80"},  // raw bytes pass unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(readJson(c.json).asArray().at(0).asString(), c.bytes) << c.json;

  // In turn: a high surrogate at the end of the string, before a plain letter and before an escape
  // that is no low surrogate; a low surrogate alone; too few hex digits; a digit that is not hex.
  for (const char* bad : {R"(["\ud83d"])", R"(["\ud83dx"])", R"(["\ud83d\u0041"])", R"(["\ude00"])",
                          R"(["\u12"])", R"(["\u12g4"])"}) {
    EXPECT_THROW(readJson(bad), JsonParseError) << bad;
  }
}

TEST(JsonReader, NestingDepthIsLimited) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still allowed; one level more is refused.
  EXPECT_NO_THROW(readJson(nested(kJsonMaxDepth)));
  EXPECT_THROW(readJson(nested(kJsonMaxDepth + 1)), JsonParseError);
  // Far beyond the limit: a clean failure, not a stack overflow.
  EXPECT_THROW(readJson(std::string(1'000'000, '[')), JsonParseError);
  EXPECT_THROW(readJson(std::string(1'000'000, '{')), JsonParseError);
  std::string objects;
  // A brace straight after a brace is already refused for want of a key, so it takes members that
  // hold objects to lead the reader deep into them.
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
  EXPECT_THROW(readJson(objects), JsonParseError);
}

TEST(JsonWriter, NumberForms) {
  // Whole values are written with all their digits, others plainly from 0.1 up to below ten
  // million and with an exponent outside that: 9999999.5 stays, 10000000.5 becomes 1.00000005e7. A
  // mantissa has at least one decimal, as in 5.0e-2, and minus zero loses its sign. For 1e23 the
  // digits are those of the nearest double.
  const struct {
    double value;
    std::string written;
  } doubles[] = {
      {0.05, "5.0e-2"},
      {2.5, "2.5"},
      {-3, "-3"},
      {12345678.5, "1.23456785e7"},
      {0.5, "0.5"},
      {1234567.25, "1234567.25"},
      {0.1, "0.1"},
      {1.5e-5, "1.5e-5"},
      {1e20, "100000000000000000000"},
      {1e23, "99999999999999991611392"},
      {-0.0, "0"},
      {0, "0"},
      {-0.25, "-0.25"},
      {9999999.5, "9999999.5"},
      {10000000.5, "1.00000005e7"},
      {0.099, "9.9e-2"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5.0e-324"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(writeJson(JsonValue::number(c.value)), "[" + c.written + "]") << c.value;
  }
  // Numbers read from text need not fit a double. Whole ones keep every digit, even 1e400 with its
  // 400 zeros, and 1.5e1000 keeps its exponent. A fraction within the range of a double is
  // shortened to that precision, so 0.1000000000000000000001 becomes 0.1, and one too small for it
  // becomes 0.0e0.
  const struct {
    std::string text;
    std::string written;
  } texts[] = {
      {"1.50", "1.5"},
      {"1e2", "100"},
      {"1E+2", "100"},
      {"-0", "0"},
      {"0.0e5", "0"},
      {"12.5e-1", "1.25"},
      {"250e-2", "2.5"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-98765432109876543210.000", "-98765432109876543210"},
      {"0.1000000000000000000001", "0.1"},
      {"5e-2", "5.0e-2"},
      {"1e400", "1" + std::string(400, '0')},
      {"1.5e1000", "1.5e1000"},
      {"0.5e-400", "0.0e0"},
      {"1" + std::string(400, '0') + ".5", "1." + std::string(400, '0') + "5e400"},
  };
  for (const auto& c : texts) {
    EXPECT_EQ(writeJson(readJson("[" + c.text + "]")), "[" + c.written + "]") << c.text;
    // Handed back unchanged, a number keeps the text it was read with.
    EXPECT_EQ(writeJson(readJson("[" + c.text + "]"), JsonNumberForm::AsRead), "[" + c.text + "]") << c.text;
  }
  // A number made from a double has no text of its own, so even this form writes the normal one.
  EXPECT_EQ(writeJson(JsonValue::array({JsonValue::number(0.05)}), JsonNumberForm::AsRead), "[5.0e-2]");
}

TEST(JsonValue, NumberAccessors) {
  EXPECT_DOUBLE_EQ(JsonValue::numberFromText("1.25").asDouble(), 1.25);
  // Out of range is no error here: too large gives infinity, too small gives zero.
  EXPECT_EQ(JsonValue::numberFromText("1e999").asDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(JsonValue::numberFromText("-1e-999").asDouble(), 0.0);
  EXPECT_EQ(JsonValue::number(0.05).numberText(), "5.0e-2");
  EXPECT_THROW(JsonValue::numberFromText("1.2.3"), std::invalid_argument);
  EXPECT_THROW(JsonValue::numberFromText(""), std::invalid_argument);
  // JSON has no form for infinity or NaN, so neither can be made into a number, although asDouble
  // may return infinity.
  EXPECT_THROW(JsonValue::number(std::numeric_limits<double>::infinity()), std::invalid_argument);
  EXPECT_THROW(JsonValue::number(std::nan("")), std::invalid_argument);
}

TEST(JsonWriter, CompactFormsAndTopLevelWrapping) {
  using A = JsonValue::Array;
  using O = JsonValue::Object;
  const struct {
    JsonValue value;
    std::string written;
  } cases[] = {
      {JsonValue::array({}), "[]"},
      {JsonValue::object({}), "{}"},
      {JsonValue::number(5), "[5]"},
      {JsonValue::null(), "[null]"},
      {JsonValue::boolean(true), "[true]"},
      {JsonValue::string("x"), "[\"x\"]"},
      {JsonValue::object(O{{"a", JsonValue::number(1)}, {"a", JsonValue::array(A{JsonValue::boolean(false)})}}),
       "{\"a\":1,\"a\":[false]}"},
      {JsonValue::array(A{JsonValue::string("\t\x01")}), "[\"\\t\\u0001\"]"},
      {JsonValue::array(A{JsonValue::string("q\"b\\s/\x1F\x7F\xC3\xA9\b\f\n\r")}),
       "[\"q\\\"b\\\\s/\\u001f\x7F\xC3\xA9\\b\\f\\n\\r\"]"},
      {JsonValue::array(A{JsonValue::string(std::string("a\0b", 3))}), "[\"a\\u0000b\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJson(c.value), c.written);
}

TEST(JsonRoundTrip, ReadWriteRead) {
  const std::string text =
      "{\"s\":\"\\u00e9\\ud83d\\ude00\\u0001\",\"n\":[0,-1,2.5,1e2,3.25e-7],\"o\":{\"x\":{},\"x\":[]},\"t\":true}";
  const JsonValue first = readJson(text);
  const std::string written = writeJson(first);
  EXPECT_EQ(written,
            "{\"s\":\"\xC3\xA9\xF0\x9F\x98\x80\\u0001\",\"n\":[0,-1,2.5,100,3.25e-7],\"o\":{\"x\":{},\"x\":[]},"
            "\"t\":true}");
  // Written text is already in normal form, so reading and writing it again changes nothing.
  EXPECT_EQ(writeJson(readJson(written)), written);
}

// Numbers at the edges of what the reader accepts: the written text reads
// back, to the same value. The largest exponent the reader takes has 9
// digits, but the value's own exponent can be larger than that.
TEST(JsonRoundTrip, NumbersAtTheEdgesReadBack) {
  // With one digit before the point, 10e999999999 would need the exponent 1000000000, whose ten
  // digits the reader refuses; it is therefore written 10.0e999999999. Where the exponent shrinks
  // there is no such trouble: 0.1e999999999 becomes 1.0e999999998.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"10e999999999", "10.0e999999999"},
      {"-15e999999999", "-15.0e999999999"},
      {"100e999999999", "100.0e999999999"},
      {"123.25e999999999", "123.25e999999999"},
      {"1" + std::string(30, '0') + ".5e999999999", "1" + std::string(30, '0') + ".5e999999999"},
      {"1.5e999999999", "1.5e999999999"},
      {"9e999999999", "9.0e999999999"},
      {"0.1e999999999", "1.0e999999998"},
      {"1e-999999999", "0.0e0"},
      {"-12e-999999999", "0.0e0"},
      {"0e999999999", "0"},
      {"-0.0e-999999999", "0"},
      {"1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
      {"4.9406564584124654e-324", "5.0e-324"},
  };
  for (const auto& c : cases) {
    const JsonValue read = readJson("[" + c.text + "]").asArray().at(0);
    const std::string written = writeJson(JsonValue::array({read}));
    // The exact text matters here, because the comparison as doubles below cannot tell the huge
    // values apart: they all read as infinity.
    EXPECT_EQ(written, "[" + c.written + "]") << c.text;
    JsonValue again;
    ASSERT_NO_THROW(again = readJson(written).asArray().at(0)) << c.text << " written as " << written;
    EXPECT_EQ(again.asDouble(), read.asDouble()) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick
