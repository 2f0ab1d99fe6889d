/*
 * Checks the writer's output: which bytes are escaped, compact and two-space pretty layout, and a
 * style that emits pretty text already escaped for use inside a string. It also covers streaming
 * calls on Writer, double formatting, and whether written text parses back equal.
 */
#include "lib/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/json/parse.hpp"

namespace qm::json {
namespace {

TEST(Writer, EscapesOnlyQuoteBackslashAndControls) {
  EXPECT_EQ(write(Value("\"\\\b\t\n\f\r\x01\x1f/\x7f \xc3\xa9\xe2\x82\xac")),
            "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f \xc3\xa9\xe2\x82\xac\"");
  // Built with an explicit length of 3 so the NUL stays inside the string.
  EXPECT_EQ(write(Value(std::string("a\x00z", 3))), "\"a\\u0000z\"");
  EXPECT_EQ(write(Value("\x1b[0m")), "\"\\u001b[0m\"");
}

// The pretty text escaped as it is written is what escaping the pretty
// text gives, byte for byte.
TEST(Writer, PrettyInStringIsThePrettyTextEscaped) {
  const char* docs[] = {
      "{\"a\":[1,-2,2.5,-0.0,18446744073709551615],\"b\":\"\\u0000\\u001f\\\"\\\\\\b\\t\\n\\f\\r/\xf0\x9f\x98\x80\","
      "\"c\":{\"\":null,\"t\":true,\"k\\\"\\\\\\n\":[]},\"d\":[[],{},[[{}]]]}",
      "\"top \\\"level\\\" \\\\ text\"",
      "[]",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    auto v = parse(doc);
    ASSERT_TRUE(v) << v.error().message();
    std::string expected;
    write_string(expected, write_pretty(*v));
    std::string out = "\"";
    // This style writes only the string body; the quotes around it are added by hand on both
    // sides.
    Writer(out, Style::pretty_in_string).value(*v);
    out += '"';
    EXPECT_EQ(out, expected);
  }
}

TEST(Writer, PrettyAndCompactLayout) {
  Value v(Object{{"a", Value(Array{Value(1), Value(Object{}), Value(Array{Value("x")})})},
                 {"b", Value(Object{})},
                 {"c", Value(Array{})},
                 {"d", Value(Object{{"e", Value()}, {"f", Value(false)}})}});
  EXPECT_EQ(write(v), "{\"a\":[1,{},[\"x\"]],\"b\":{},\"c\":[],\"d\":{\"e\":null,\"f\":false}}");
  // Pretty layout indents two spaces per level and puts one blank after each colon. Empty
  // containers stay on one line, and the text ends without a newline.
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {},\n"
            "    [\n"
            "      \"x\"\n"
            "    ]\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null,\n"
            "    \"f\": false\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value(Object{})), "{}");
  EXPECT_EQ(write_pretty(Value(Array{})), "[]");
  EXPECT_EQ(write_pretty(Value("top")), "\"top\"");
}

TEST(Writer, StreamsMembersInTheOrderGiven) {
  std::string out;
  Writer w(out, Style::pretty);
  w.begin_object();
  w.key("hosts");
  w.begin_object();
  w.end_object();
  w.key("aliases");
  w.begin_object();
  w.end_object();
  w.key("default_ssh");
  w.begin_array();
  w.end_array();
  w.end_object();
  // Commas and separators come from the writer itself, and keys appear in call order, not sorted:
  // z comes before a in the compact case below.
  EXPECT_EQ(out, "{\n  \"hosts\": {},\n  \"aliases\": {},\n  \"default_ssh\": []\n}");
  EXPECT_EQ(out.size(), 55u);

  std::string line;
  Writer c(line);
  c.begin_object();
  c.key("z");
  c.integer(-1);
  c.key("a");
  c.begin_array();
  c.integer(std::numeric_limits<std::uint64_t>::max());
  c.integer(std::numeric_limits<std::int64_t>::min());
  c.number(0.5);
  c.boolean(true);
  c.null();
  c.string("s");
  c.end_array();
  c.end_object();
  EXPECT_EQ(line, "{\"z\":-1,\"a\":[18446744073709551615,-9223372036854775808,0.5,true,null,\"s\"]}");
}

TEST(Writer, DoublesInShortestRoundTripForm) {
  struct Case {
    double d;
    const char* text;
  };
  // Doubles always show a fraction or an exponent so they read back as floats. Plain notation
  // covers 1e-5 through 1e15 here, and smaller or larger values use exponent form. Non-finite
  // values become null.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {1.2345e-5, "0.000012345"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(Value(c.d)), c.text) << c.text;
}

TEST(Writer, WrittenTextReadsBackEqual) {
  const char* docs[] = {
      "{\"a\":[1,-2,2.5,1e300,5e-324,-0.0,18446744073709551615,-9223372036854775808],"
      "\"b\":\"\\u0000\\u001f\\\"\\\\\xf0\x9f\x98\x80\",\"c\":{\"\":null,\"t\":true}}",
      "[[],{},[[{}]]]",
  };
  for (const char* doc : docs) {
    auto v = parse(doc);
    ASSERT_TRUE(v) << v.error().message();
    // Both layouts of each document must parse back to a value equal to the original.
    for (const std::string& text : {write(*v), write_pretty(*v)}) {
      auto back = parse(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, *v) << text;
    }
  }
}

}  // namespace
}  // namespace qm::json
