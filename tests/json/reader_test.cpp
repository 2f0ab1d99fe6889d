// Typed reading on the pull reader: where failures are placed.
#include "lib/json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::json {
namespace {

// A record read the way the store reader reads its records: `name` is a
// required string, `size` an optional u8, `extra` is buffered whole and
// must be an object, anything else is skipped.
struct Record {
  // Required: read_record fails with missing field if the loop ends without this member.
  std::string name;
  std::optional<std::uint8_t> size;
};

// Walks the object by pulling: begin_object, then next_key until it yields no key, with colon()
// before each member's value. Every failure built here goes through fail_in_object so it carries
// the reader's current position.
Result<Record> read_record(std::string_view text) {
  Reader r(text);
  Record rec;
  bool have_name = false;
  // This text becomes the expected part of the type error when the top level is not an object,
  // e.g. 5 gives expected struct Record.
  QM_TRY_VOID(r.begin_object("struct Record"));
  while (true) {
    QM_TRY(auto key, r.next_key());
    if (!key) break;
    if (*key == "name") {
      // The duplicate is caught before colon(), so the position is just past the repeated key. In
      // {"name":"a","name" :"b"} that is column 19, the blank after it.
      if (have_name) return fail(r.fail_in_object(duplicate_field("name")));
      QM_TRY_VOID(r.colon());
      QM_TRY(rec.name, r.read_string());
      have_name = true;
    } else if (*key == "size") {
      QM_TRY_VOID(r.colon());
      QM_TRY(rec.size, r.read_integer<std::uint8_t>());
    } else if (*key == "extra") {
      QM_TRY_VOID(r.colon());
      // Unlike skip_value, this builds the whole value, so it is subject to the nesting limit, and
      // its kind can only be judged afterwards.
      QM_TRY(Value extra, r.read_value());
      if (!extra.is_object()) return fail(r.fail_in_object(invalid_type(describe(extra), "a map")));
    } else {
      QM_TRY_VOID(r.colon());
      // Unknown members are skipped without being built, so their strings and numbers are not
      // validated and their depth is unbounded.
      QM_TRY_VOID(r.skip_value());
    }
  }
  // Checked before end_object(), yet the position is the closing brace: column 2 for {}, and
  // column 10 for {"size":1} with the trailing blanks not counted.
  if (!have_name) return fail(r.fail_in_object(missing_field("name")));
  QM_TRY_VOID(r.end_object());
  // end() rejects anything but blanks after the object, e.g. a trailing x at column 14.
  QM_TRY_VOID(r.end());
  return rec;
}

TEST(TypedReader, FailurePositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Scalars are read in full before being rejected, so the column is their last byte (null ends at
  // 12). Containers are only looked at, so the column is the byte before them: 8 for {}, 9 for [1]
  // after a blank, 0 for a top-level []. An exponent makes a whole number floating, so 1e2 shows
  // as 100.0.
  const Case cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"size\":1}  ", "missing field `name` at line 1 column 10"},
      {"{\"name\":\"a\",\"name\" :\"b\"}", "duplicate field `name` at line 1 column 19"},
      {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"name\":true}", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"{\"name\": [1]}", "invalid type: sequence, expected a string at line 1 column 9"},
      {"{\"name\":{}}", "invalid type: map, expected a string at line 1 column 8"},
      {"{\"name\":nul}", "expected ident at line 1 column 12"},
      {"{\"name\":x}", "expected value at line 1 column 9"},
      {"{\"name\":\"a\",\"size\":300}", "invalid value: integer `300`, expected u8 at line 1 column 22"},
      {"{\"size\":-1}", "invalid value: integer `-1`, expected u8 at line 1 column 10"},
      {"{\"size\":2.5}", "invalid type: floating point `2.5`, expected u8 at line 1 column 11"},
      {"{\"size\":1e2}", "invalid type: floating point `100.0`, expected u8 at line 1 column 11"},
      {"{\"size\":\"3\"}", "invalid type: string \"3\", expected u8 at line 1 column 11"},
      // A buffered member is judged after it was read: past it, its white
      // space and, when it is the last member, the closing brace.
      {"{\"extra\":[1] }", "invalid type: sequence, expected a map at line 1 column 14"},
      {"{\"extra\":[1] ,\"name\":\"a\"}", "invalid type: sequence, expected a map at line 1 column 13"},
      {"5", "invalid type: integer `5`, expected struct Record at line 1 column 1"},
      {" \"x\\ty\"", "invalid type: string \"x\\ty\", expected struct Record at line 1 column 7"},
      {"[]", "invalid type: sequence, expected struct Record at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"name\":\"a\"} x", "trailing characters at line 1 column 14"},
      {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = read_record(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(TypedReader, ReadsMembersAndSkipsUnknownOnes) {
  auto r = read_record(
      "{\"other\": {\"deep\": [[[\"\\ud800 not checked \xff\", 1e999]]], \"o\": {}},"
      " \"size\": 255, \"name\": \"n\\u00e9\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "n\xc3\xa9");
  EXPECT_EQ(r->size, 255);
}

TEST(TypedReader, SkippedValuesNestWithoutLimit) {
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto r = read_record("{\"x\":" + deep + ",\"name\":\"a\"}");
  ASSERT_TRUE(r) << r.error().message();
  // A value read whole still counts the record's own level.
  std::string limit = std::string(127, '[') + std::string(127, ']');
  auto over = read_record("{\"extra\":" + limit + "}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "recursion limit exceeded at line 1 column 136");
}

TEST(TypedReader, SkipReportsSyntaxFaults) {
  struct Case {
    std::string value;
    std::string message;  // the skipped value starts at column 5
  };
  // Skipping reports faults in its own words. A trailing comma gives expected value in an array
  // and key must be a string in an object, not trailing comma, and a lone - is invalid number
  // rather than EOF.
  const Case cases[] = {
      {"[1,]", "expected value at line 1 column 9"},
      {"{\"a\":1,}", "key must be a string at line 1 column 13"},
      {"[1 2]", "expected `,` or `]` at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 11"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 13"},
      {"[[", "EOF while parsing a list at line 1 column 7"},
      {"{\"a\":{", "EOF while parsing an object at line 1 column 11"},
      {"\"\\x\"", "invalid escape at line 1 column 8"},
      {"\"\\u00\"", "EOF while parsing a string at line 1 column 11"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"01", "invalid number at line 1 column 7"},
      {"-", "invalid number at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = read_record("{\"x\":" + c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message(), c.message) << c.value;
  }
}

// Arrays read as records: too few elements and too many.
Result<std::vector<std::uint16_t>> read_pair(std::string_view text) {
  Reader r(text);
  std::vector<std::uint16_t> out;
  // A pair is an array of exactly two u16 elements. Any other top-level value gives expected a
  // pair at column 0.
  QM_TRY_VOID(r.begin_array("a pair"));
  for (int i = 0; i < 2; ++i) {
    QM_TRY(bool more, r.next_element());
    // next_element returned false, so the closing bracket came early. The length reported is how
    // many elements were read, e.g. [7 ] gives 1 at column 4.
    if (!more) return fail(r.fail_in_array(invalid_length(out.size(), "2 elements")));
    QM_TRY(auto v, r.read_integer<std::uint16_t>());
    out.push_back(v);
  }
  // A third element is refused here: [1,2,3] reports trailing characters at the 3 in column 6, and
  // [1,2, ] reports a trailing comma at the bracket.
  QM_TRY_VOID(r.end_array());
  QM_TRY_VOID(r.end());
  return out;
}

TEST(TypedReader, ArrayRecords) {
  auto ok = read_pair(" [1, 65535] ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<std::uint16_t>{1, 65535}));
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[]", "invalid length 0, expected 2 elements at line 1 column 2"},
      {"[7 ]", "invalid length 1, expected 2 elements at line 1 column 4"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {"[1,2, ]", "trailing comma at line 1 column 7"},
      {"[1,65536]", "invalid value: integer `65536`, expected u16 at line 1 column 8"},
      {"{}", "invalid type: map, expected a pair at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read_pair(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(TypedReader, IntegerWidths) {
  struct Case {
    std::string text;
    std::string i8, i64, u64;  // the value read, or the message without position
  };
  auto show = [](auto r) -> std::string {
    if (!r) {
      std::string m = r.error().message();
      return m.substr(0, m.find(" at line"));
    }
    return std::to_string(*r);
  };
  // -128 fits i8 and i64 but not u64. A number past the uint64 maximum is already a float, so
  // every width gets a type error showing it in shortest form. -0 is a float for every width.
  const Case cases[] = {
      {"-128", "-128", "-128", "invalid value: integer `-128`, expected u64"},
      {"128", "invalid value: integer `128`, expected i8", "128", "128"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i8",
       "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i8",
       "invalid type: floating point `1.8446744073709552e19`, expected i64",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected i8", "invalid type: floating point `-0.0`, expected i64",
       "invalid type: floating point `-0.0`, expected u64"},
  };
  for (const auto& c : cases) {
    // Each width gets its own reader because a read consumes the number.
    Reader a(c.text), b(c.text), d(c.text);
    EXPECT_EQ(show(a.read_integer<std::int8_t>()), c.i8) << c.text;
    EXPECT_EQ(show(b.read_integer<std::int64_t>()), c.i64) << c.text;
    EXPECT_EQ(show(d.read_integer<std::uint64_t>()), c.u64) << c.text;
  }
}

}  // namespace
}  // namespace qm::json
