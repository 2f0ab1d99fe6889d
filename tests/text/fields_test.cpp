#include "lib/text/fields.hpp"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

// Header fields as a peer may send them: mixed case, a repeated name.
TEST(Fields, FindsTheFirstFieldOfANameInAnyCase) {
  const Fields fields = {{"Content-Type", "text/plain"}, {"X-Seen", "one"}, {"x-seen", "two"}, {"Empty", ""}};
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"content-type", "text/plain"},
      {"CONTENT-TYPE", "text/plain"},
      {"X-SEEN", "one"},
      {"empty", ""},
      {"Content-Typ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_field(fields, c.name), c.value) << c.name;
  EXPECT_EQ(first_field({}, "content-type"), std::nullopt);
}

}  // namespace
}  // namespace qm::text
