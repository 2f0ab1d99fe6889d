#include "lib/text/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::text {
namespace {

TEST(Quote, EscapesControlsAndKeepsOtherText) {
  const struct {
    std::string_view in;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {std::string_view("a\"b\\c\td\ne\rf\0g", 13), R"("a\"b\\c\td\ne\rf\0g")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      // C1 controls at both ends of their range; U+00A0 and other UTF-8 stay.
      {"\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9", "\"\\u{80}\\u{9f}\xC2\xA0\xC3\xA9\""},
      // A lead byte cut off at the end, or followed by no C1 byte, stays.
      {"x\xC2", "\"x\xC2\""},
      {"\xC2"
       "a",
       "\"\xC2"
       "a\""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix ";
    append_quoted(out, c.in);
    EXPECT_EQ(out, "prefix " + std::string(c.quoted)) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace qm::text
