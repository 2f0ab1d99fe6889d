#include "lib/text/white_space.hpp"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(WhiteSpace, TrimsUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string_view in, trimmed, word;
  };
  const Case cases[] = {
      {"  a b \n", "a b", "a"},
      {"\xE3\x80\x80x\xC2\xA0", "x", "x"},  // IDEOGRAPHIC SPACE, NO-BREAK SPACE
      {"\xE2\x80\xA8"
       "ab\xC2\x85",
       "ab", "ab"},                                         // LINE SEPARATOR, NEXT LINE
      {"a\xE2\x80\x8B", "a\xE2\x80\x8B", "a\xE2\x80\x8B"},  // ZERO WIDTH SPACE is no white space
      {"\xC2\x20", "\xC2", "\xC2"},                         // a broken sequence is not a NO-BREAK SPACE
      {"\r\n\t\v\f ", "", ""},
      {"", "", ""},
      {"one\ttwo", "one\ttwo", "one"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.trimmed) << c.in;
    EXPECT_EQ(first_word(c.in), c.word) << c.in;
  }
}

TEST(WhiteSpace, SplitsIntoWordsAtRunsOfSpace) {
  using W = std::vector<std::string_view>;
  EXPECT_EQ(words(""), W{});
  EXPECT_EQ(words(" \t "), W{});
  EXPECT_EQ(words("a"), W{"a"});
  EXPECT_EQ(words("  host\t \xE3\x80\x80id  third\xC2\xA0"), (W{"host", "id", "third"}));
  EXPECT_EQ(words("a\xC2\x20"
                  "b"),
            (W{"a\xC2", "b"}));  // a broken sequence stays in its word
}

}  // namespace
}  // namespace qm::text
