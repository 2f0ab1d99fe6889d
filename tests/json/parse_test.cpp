/*
 * Drives parse() over malformed text, checking each error message with its line and column, and
 * over well-formed text, checking both the value and its kind. Columns count bytes since the last
 * newline read, so a newline inside a string reports column 0 of the next line. Further tests pin
 * down string scanning and blank skipping at every offset, the nesting limit, integers that
 * overflow into floats, negative zero and repeated keys.
 */
#include "lib/json/parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qm::json {
namespace {

struct Malformed {
  std::string text;
  std::string message;  // with its position
};

class MalformedTest : public testing::TestWithParam<Malformed> {};

// The column is that of the last byte read. For {"a" 1} it is 6, the 1 where a colon was due; for
// empty input it is 0 because nothing was read.
TEST_P(MalformedTest, FailsWithMessageAndPosition) {
  auto r = parse(GetParam().text);
  ASSERT_FALSE(r) << GetParam().text;
  EXPECT_EQ(r.error().message(), GetParam().message) << GetParam().text;
}

// A tab or newline inside a string is also rejected with this message, positioned on the offending
// byte itself.
const std::string CONTROL = "control character (\\u0000-\\u001F) found while parsing a string";

INSTANTIATE_TEST_SUITE_P(
    Syntax, MalformedTest,
    testing::Values(Malformed{"", "EOF while parsing a value at line 1 column 0"},
                    Malformed{"  \n ", "EOF while parsing a value at line 2 column 1"},
                    Malformed{"[", "EOF while parsing a list at line 1 column 1"},
                    Malformed{"[1", "EOF while parsing a list at line 1 column 2"},
                    Malformed{"[1,", "EOF while parsing a value at line 1 column 3"},
                    Malformed{"{", "EOF while parsing an object at line 1 column 1"},
                    Malformed{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
                    Malformed{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
                    Malformed{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                    Malformed{"\"ab", "EOF while parsing a string at line 1 column 3"},
                    Malformed{"\"a\\", "EOF while parsing a string at line 1 column 3"},
                    Malformed{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    Malformed{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    Malformed{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
                    Malformed{"nul", "EOF while parsing a value at line 1 column 3"},
                    Malformed{"nulx", "expected ident at line 1 column 4"},
                    Malformed{"[tRue]", "expected ident at line 1 column 3"},
                    Malformed{"fals", "EOF while parsing a value at line 1 column 4"},
                    Malformed{"x", "expected value at line 1 column 1"},
                    Malformed{"[,1]", "expected value at line 1 column 2"},
                    Malformed{"\"a\\qb\"", "invalid escape at line 1 column 4"},
                    Malformed{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
                    Malformed{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
                    Malformed{"01", "invalid number at line 1 column 2"},
                    Malformed{"-", "EOF while parsing a value at line 1 column 1"},
                    Malformed{"-a", "invalid number at line 1 column 2"},
                    Malformed{"1.", "EOF while parsing a value at line 1 column 2"},
                    Malformed{"1.a", "invalid number at line 1 column 3"},
                    Malformed{"1e", "EOF while parsing a value at line 1 column 2"},
                    Malformed{"1e+", "EOF while parsing a value at line 1 column 3"},
                    Malformed{"1ea", "invalid number at line 1 column 3"},
                    Malformed{"[1e400]", "number out of range at line 1 column 6"},
                    Malformed{"-1e400", "number out of range at line 1 column 6"},
                    Malformed{"123456789e301", "number out of range at line 1 column 13"},
                    Malformed{"1e99999999999", "number out of range at line 1 column 12"},
                    Malformed{"1.7976931348623159e308", "number out of range at line 1 column 22"},
                    Malformed{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
                    Malformed{"\"ok\xc3\x28\"", "invalid unicode code point at line 1 column 6"},
                    Malformed{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
                    Malformed{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
                    Malformed{"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
                    Malformed{"\"a\tb\"", CONTROL + " at line 1 column 3"},
                    Malformed{"\"a\nb\"", CONTROL + " at line 2 column 0"},
                    Malformed{"{1:2}", "key must be a string at line 1 column 2"},
                    Malformed{"{\"a\":1,}", "trailing comma at line 1 column 8"},
                    Malformed{"[1,]", "trailing comma at line 1 column 4"},
                    Malformed{"[1] x", "trailing characters at line 1 column 5"},
                    Malformed{"[1]]", "trailing characters at line 1 column 4"},
                    Malformed{"[\n  1,\n  x]", "expected value at line 3 column 3"},
                    Malformed{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
                    Malformed{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
                    Malformed{"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
                    Malformed{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
                    Malformed{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
                    Malformed{"\"\\uD800", "EOF while parsing a string at line 1 column 7"}));

// Strings are scanned a word at a time and blanks skipped in runs: every
// place of the byte that stops a run, at each offset within a word, must
// give the same value or the same failure and position.
TEST(Parse, StopBytesAtEveryOffset) {
  struct Case {
    std::string stop;
    std::string decoded;  // empty: the document fails
    std::string message;  // without the position
  };
  const Case cases[] = {
      {"\\\"", "\"", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\x01", "", CONTROL},
      {"\x7f", "\x7f", ""},
      {"\xff", "", "invalid unicode code point"},
      {"\xe2\x82", "", "invalid unicode code point"},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before < 34; ++before) {
      // Nine b's follow so the stop byte never ends the string. The 0 to 33 a's before it shift
      // the stop byte through many offsets within and across words.
      std::string inner = std::string(before, 'a') + c.stop + std::string(9, 'b');
      std::string text = "\"" + inner + "\"";
      auto r = parse(text);
      if (c.message.empty()) {
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ(r->as_string(), std::string(before, 'a') + c.decoded + std::string(9, 'b')) << text;
        continue;
      }
      ASSERT_FALSE(r) << text;
      // A control character fails just past itself, bad UTF-8 at the closing quote.
      std::size_t column = c.message == CONTROL ? before + 2 : text.size();
      EXPECT_EQ(r.error().message(), c.message + " at line 1 column " + std::to_string(column)) << text;
    }
  }
  for (std::size_t blanks = 0; blanks < 34; ++blanks) {
    std::string text = "[\n" + std::string(blanks, ' ') + "\"\xc3\xa9\",\t" + std::string(blanks, ' ') + "x]";
    auto r = parse(text);
    ASSERT_FALSE(r);
    // The second text line holds the blanks, the 4-byte string, a comma, a tab, the blanks again
    // and then x. So x sits at 2*blanks+7, which is column 7 with no blanks.
    EXPECT_EQ(r.error().message(), "expected value at line 2 column " + std::to_string(2 * blanks + 7)) << blanks;
  }
  // An ASCII string directly followed by other bytes in the same word.
  auto r = parse("[\"ab\",\"\xc3\xa9\xc3\xa9\xc3\xa9\"]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_array()[0].as_string(), "ab");
}

TEST(Parse, NestingLimit) {
  // 127 nested arrays are the deepest accepted. The 128th opening bracket fails at once, at column
  // 128, before any closer is read.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  auto deep = parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  auto deep_objects = parse(objects);
  ASSERT_FALSE(deep_objects);
  // Each {"a": prefix is 5 bytes, so the 128th brace sits at 127*5+1 = 636. Objects and arrays
  // count toward the same depth.
  EXPECT_EQ(deep_objects.error().message(), "recursion limit exceeded at line 1 column 636");
}

TEST(Parse, Scalars) {
  struct Case {
    std::string text;
    Value value;
  };
  // Integers beyond the uint64 maximum or below the int64 minimum fall back to floats instead of
  // failing. Tiny exponents underflow to 0.0 while huge ones are out of range, and a zero mantissa
  // with a huge exponent stays 0.0.
  const Case cases[] = {
      {"null", Value()},
      {" true ", Value(true)},
      {"false", Value(false)},
      {"0", Value(0)},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-5", Value(-5)},
      {"2.5", Value(2.5)},
      {"1E2", Value(100.0)},
      {"1e-400", Value(0.0)},
      {"0.1e-99999999999", Value(0.0)},
      {"0e99999999999", Value(0.0)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"123456789012345678901234567890", Value(123456789012345678901234567890.0)},
      {"\"\"", Value("")},
      {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\tz\"", Value("a\"\\/\b\f\n\r\tz")},
      {"\"\\u0041\\u00e9\\u20AC\"", Value("A\xc3\xa9\xe2\x82\xac")},
      {"\"\\uD83D\\uDE00\"", Value("\xf0\x9f\x98\x80")},
      {"\"\xf0\x9f\x98\x80 \xe2\x82\xac\"", Value("\xf0\x9f\x98\x80 \xe2\x82\xac")},
      {"\"\x7f\"", Value("\x7f")},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.text;
    // The kind is checked as well as equality, so 0 must come back as an integer and 2.5 as a
    // float, matching the expected Value.
    EXPECT_EQ(r->kind(), c.value.kind()) << c.text;
  }
}

TEST(Parse, NegativeZeroIsAFloat) {
  auto r = parse("-0");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->kind(), Kind::number);
  // An integer zero has no sign, so -0 parses as a floating value with the sign bit set.
  EXPECT_TRUE(std::signbit(r->as_double()));
}

TEST(Parse, Containers) {
  // The result equals an object listed a then b, holding b's later value, even though the input
  // gave b first.
  auto r = parse(" {\"b\": [1, {}, []], \"a\": null, \"b\": \"later\"} ");
  ASSERT_TRUE(r) << r.error().message();
  // A repeated key keeps the last member.
  EXPECT_EQ(*r, Value(Object{{"a", Value()}, {"b", Value("later")}}));
  auto nested = parse("[1,[2,{\"x\":[]}]]");
  ASSERT_TRUE(nested);
  // Arrays and objects mixed without blanks build the same tree as constructing it directly.
  EXPECT_EQ(*nested, Value(Array{Value(1), Value(Array{Value(2), Value(Object{{"x", Value(Array{})}})})}));
}

}  // namespace
}  // namespace qm::json
