#include "lib/text/ascii.hpp"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

// Only A-Z fold: the bytes next to them ("@" and "`", "[" and "{") and
// non-ASCII letters stay apart.
TEST(Ascii, FoldsOnlyTheAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"HTTP", "http", true},
      {"", "", true},
      {"http", "https", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(ascii_lowercase("MiXeD-09@[\xC3\x89]"), "mixed-09@[\xC3\x89]");
}

}  // namespace
}  // namespace qm::text
