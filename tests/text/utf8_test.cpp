#include "lib/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::text {
namespace {

// Each case: the bytes, whether they are well-formed, and the text with
// every maximal ill-formed subsequence replaced (U+FFFD written as "~").
TEST(Utf8, ChecksAndReplacesIllFormedSequences) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view replaced;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii text", true, "plain ascii text"},
      {"\xC2\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true,
       "\xC2\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      // A bad byte right after a run of eight ASCII bytes, and inside one.
      {"abcdefgh\xFF", false, "abcdefgh~"},
      {"abc\x80"
       "defghijk",
       false, "abc~defghijk"},
      {"\xC0\xAF", false, "~~"},            // overlong "/"
      {"\xE0\x80\x80", false, "~~~"},       // overlong NUL
      {"\xF0\x8F\xBF\xBF", false, "~~~~"},  // overlong U+FFFF
      {"\xED\xA0\x80", false, "~~~"},       // a surrogate
      {"\xF4\x90\x80\x80", false, "~~~~"},  // above U+10FFFF
      {"\xF5\x80", false, "~~"},
      {"a\xE2\x82"
       "b",
       false, "a~b"},                // a cut sequence is one subsequence
      {"\xF0\x9F\x98", false, "~"},  // cut at the end
      {"\xE2\x82\xAC\xE2", false, "\xE2\x82\xAC~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(valid_utf8(c.in), c.valid);
    std::string replaced = replace_invalid_utf8(c.in);
    for (std::size_t at; (at = replaced.find("\xEF\xBF\xBD")) != std::string::npos;) replaced.replace(at, 3, "~");
    EXPECT_EQ(replaced, c.replaced);
  }
}

// The last and first code point of each length, and a surrogate, which
// comes out as bytes the checker refuses.
TEST(Utf8, EncodesEachLengthAtItsBounds) {
  const struct {
    char32_t code_point;
    std::string_view bytes;
  } cases[] = {
      {0x00, std::string_view("\x00", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
    EXPECT_EQ(valid_utf8(c.bytes), c.code_point < 0xD800 || c.code_point > 0xDFFF);
  }
}

}  // namespace
}  // namespace qm::text
