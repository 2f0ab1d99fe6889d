/*
 * Checks the text forms used in error messages. describe() names a value's kind and shows scalars,
 * and the template helpers build messages from those descriptions. integer_from and string_from
 * produce such messages when a value has the wrong type or is out of range.
 */
#include "lib/json/describe.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "lib/json/decode.hpp"

namespace qm::json {
namespace {

// Integers print in backticks across the full int64 and uint64 range. Floats always carry a
// fraction or an exponent: 3.0 keeps its .0, -0.0 keeps its sign and 1e21 goes to exponent form.
// Strings are quoted with escapes, and a lone NUL shows as \0. Containers give only their kind
// word.
TEST(Describe, ValueMet) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(5), "integer `5`"},
      {Value(-9223372036854775807LL - 1), "integer `-9223372036854775808`"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {Value(2.5), "floating point `2.5`"},
      {Value(3.0), "floating point `3.0`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value(1e21), "floating point `1e21`"},
      {Value("x"), "string \"x\""},
      {Value("q\"b\\t\tn\nr\rz\x01\x7f\xc2\x85\xc3\xa9/"),
       "string \"q\\\"b\\\\t\\tn\\nr\\rz\\u{1}\\u{7f}\\u{85}\xc3\xa9/\""},
      {Value(std::string("\0", 1)), "string \"\\0\""},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.v), c.text);
}

TEST(Describe, Templates) {
  EXPECT_EQ(invalid_type("null", "a map"), "invalid type: null, expected a map");
  EXPECT_EQ(invalid_value("integer `300`", "u8"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(invalid_length(0, "struct KeyInfo with 3 elements"),
            "invalid length 0, expected struct KeyInfo with 3 elements");
  EXPECT_EQ(missing_field("hosts"), "missing field `hosts`");
  EXPECT_EQ(duplicate_field("type"), "duplicate field `type`");
  // Names are joined by count. One stands alone, two are joined with or, three or more take one of
  // with commas, and none gives a fixed phrase.
  EXPECT_EQ(unknown_variant("oauth", {"Application", "OAuth"}),
            "unknown variant `oauth`, expected `Application` or `OAuth`");
  EXPECT_EQ(unknown_variant("x", {"A"}), "unknown variant `x`, expected `A`");
  EXPECT_EQ(unknown_variant("x", {"A", "B", "C"}), "unknown variant `x`, expected one of `A`, `B`, `C`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, expected there are no variants");
  EXPECT_EQ(at_position("trailing comma", {3, 0}), "trailing comma at line 3 column 0");
}

TEST(Decode, IntegersAndStrings) {
  // Folds a result into ok or its error message, so successes and failures compare as plain
  // strings.
  auto msg = [](auto r) { return r ? std::string("ok") : r.error(); };
  EXPECT_EQ(*integer_from<std::int64_t>(Value(-9223372036854775807LL - 1)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*integer_from<std::int64_t>(Value(9223372036854775807ULL)), std::numeric_limits<std::int64_t>::max());
  // A uint64 holding 2^63 has the right type but is too big, so it is an invalid value. A float, a
  // string or null is an invalid type instead.
  EXPECT_EQ(msg(integer_from<std::int64_t>(Value(9223372036854775808ULL))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(msg(integer_from<std::int64_t>(Value(2.5))), "invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(msg(integer_from<std::int64_t>(Value("3"))), "invalid type: string \"3\", expected i64");
  EXPECT_EQ(msg(integer_from<std::int64_t>(Value())), "invalid type: null, expected i64");
  EXPECT_EQ(msg(integer_from<std::uint16_t>(Value(70000))), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(msg(integer_from<std::uint8_t>(Value(-1))), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(msg(integer_from<std::int8_t>(Value(-129))), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(*integer_from<std::int8_t>(Value(-128)), -128);
  EXPECT_EQ(*string_from(Value("a")), "a");
  EXPECT_EQ(msg(string_from(Value(1))), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(msg(string_from(Value(Object{}))), "invalid type: map, expected a string");
}

}  // namespace
}  // namespace qm::json
