/*
 * Tests for qm::Report's text layout and for the error helpers: with_context wraps a failure while
 * keeping where it first arose, and QM_TRY passes a failure on unchanged.
 */
#include "lib/report/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RenderCase {
  const char* name;
  std::string message;
  std::vector<std::string> causes;
  std::string body;  // everything before the Location section
};

// Names each parameterised case in gtest output by its name field rather than by dumping its
// bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class Render : public testing::TestWithParam<RenderCase> {};

TEST_P(Render, PrintsTheEntryLayout) {
  const auto& c = GetParam();
  qm::Report r(c.message, c.causes);
  std::string location =
      r.location().file + ":" + std::to_string(r.location().line) + ":" + std::to_string(r.location().column);
  // Every rendering ends with a blank line and a Location section giving file:line:column indented
  // by four spaces.
  EXPECT_EQ(r.render(), c.body + "\n\nLocation:\n    " + location + "\n");
}

std::vector<std::string> numbered(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("c" + std::to_string(i));
  return v;
}

// One cause is indented four spaces with no index; several are numbered with the index
// right-aligned, and continuation lines line up under the text, e.g. "   0: a" then "      b".
// Empty lines stay empty, and the index goes on a cause's first non-empty line.
INSTANTIATE_TEST_SUITE_P(
    Reports, Render,
    testing::Values(
        RenderCase{"no_cause", "failed", {}, "Error: failed"},
        RenderCase{"multi_line_message", "first\nsecond", {}, "Error: first\nsecond"},
        RenderCase{"one_cause", "GET x", {"refused"}, "Error: GET x\n\nCaused by:\n    refused"},
        RenderCase{"one_cause_two_lines", "m", {"a\nb"}, "Error: m\n\nCaused by:\n    a\n    b"},
        RenderCase{"two_causes_two_lines", "m", {"a\nb", "c"}, "Error: m\n\nCaused by:\n   0: a\n      b\n   1: c"},
        RenderCase{
            "empty_lines_stay_empty", "m", {"a\n\nb", "c"}, "Error: m\n\nCaused by:\n   0: a\n\n      b\n   1: c"},
        RenderCase{"empty_line_in_single_cause", "m", {"a\n\nb"}, "Error: m\n\nCaused by:\n    a\n\n    b"},
        RenderCase{"index_on_first_non_empty_line", "m", {"\na", "b"}, "Error: m\n\nCaused by:\n\n   0: a\n   1: b"},
        RenderCase{"eleven_causes_right_aligned", "m", numbered(11),
                   "Error: m\n\nCaused by:\n   0: c0\n   1: c1\n   2: c2\n   3: c3\n   4: c4\n   5: c5\n"
                   "   6: c6\n   7: c7\n   8: c8\n   9: c9\n  10: c10"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// The failure's location is taken where fail is called here, which the context test compares
// against.
qm::Result<int> failing_step() { return qm::fail("inner"); }

TEST(Context, WrapsKeepingTheOriginalLocation) {
  auto inner = failing_step();
  ASSERT_FALSE(inner);
  const qm::SourceLocation where = inner.error().location();
  auto outer = qm::with_context(qm::with_context(std::move(inner), "middle"), "outer");
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message(), "outer");
  // Each wrap makes the previous message the first cause, so causes run from the nearest context
  // to the innermost failure.
  EXPECT_EQ(outer.error().causes(), (std::vector<std::string>{"middle", "inner"}));
  EXPECT_EQ(outer.error().location().line, where.line);
  EXPECT_EQ(outer.error().location().file, where.file);
  EXPECT_TRUE(where.file.ends_with("tests/report/report_test.cpp")) << where.file;
  // Paths are recorded relative to the source tree.
  EXPECT_FALSE(where.file.starts_with("/")) << where.file;
}

TEST(Context, SuccessPassesThrough) {
  auto ok = qm::with_context(qm::Result<int>(7), "unused");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

// On success QM_TRY binds the value; on failure it returns the error from doubled with no cause
// added.
qm::Result<int> doubled(qm::Result<int> in) {
  QM_TRY(int v, std::move(in));
  return v * 2;
}

TEST(Try, PropagatesTheFailureUnchanged) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(failing_step());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inner");
  EXPECT_TRUE(r.error().causes().empty());
}

}  // namespace
