/*
 * Tests read_document from the YAML document library: alias replay and merge keys, input with no
 * document, refusal of repeated keys, error messages with a position and a cropped excerpt,
 * refusal of malformed input, and the parse limits. Each test reads a text and checks either the
 * node tree or the Report message. laughs builds the nested-alias input that the expansion limits
 * must stop.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/yaml/document.hpp"

namespace qm::yaml {
namespace {

// The message up to its first line feed, which drops the excerpt lines; without a line feed, find
// gives npos and the whole message is kept.
std::string first_line(const Report& r) { return r.message().substr(0, r.message().find('\n')); }

TEST(YamlDocument, ReplaysAliasesAndMergesKeys) {
  auto doc = read_document(R"(
base: &base {a: 1, b: 2}
more: &more {b: 20, c: 30}
derived:
  <<: [*base, *more]
  a: own
list: [*base, *base]
)");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The value is pointer-like: it is empty when the text holds no document, as NoDocumentIsNoNode
  // checks.
  ASSERT_TRUE(*doc);
  const Node* derived = (*doc)->find("derived");
  ASSERT_NE(derived, nullptr);
  // Explicit keys win; among merged mappings, the first one given wins.
  EXPECT_EQ(derived->find("a")->text, "own");
  // This is 2 from base, not 20 from more, because base comes first in the merge sequence.
  EXPECT_EQ(derived->find("b")->text, "2");
  EXPECT_EQ(derived->find("c")->text, "30");
  // The merge key itself is not kept as a key of the resulting mapping.
  EXPECT_EQ(derived->find("<<"), nullptr);
  const Node* list = (*doc)->find("list");
  ASSERT_EQ(list->items.size(), 2u);
  // An alias replays its anchored node, so the item compares equal to base's value.
  EXPECT_EQ(*list->items[1], *(*doc)->find("base"));
}

TEST(YamlDocument, NoDocumentIsNoNode) {
  for (std::string_view text :
       {std::string_view(), std::string_view(""), std::string_view("# only a comment\n"), std::string_view("\n\n")}) {
    auto doc = read_document(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_FALSE(*doc);
  }
}

// Keys compare by value, not spelling: 'a' clashes with a and ~ with null; equal complex keys
// clash while differing ones do not; nested mappings are checked too; a merged key gives way to an
// explicit one; and a merge value must be a mapping or a sequence of mappings.
TEST(YamlDocument, RepeatedKeysAreRefusedButMergedOnesGiveWay) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"a: 1\na: 2\n", false},
      {"a: 1\n'a': 2\n", false},
      {"? [x, {y: 1}]\n: 1\n? [x, {y: 1}]\n: 2\n", false},
      {"? [x, {y: 1}]\n: 1\n? [x, {y: 2}]\n: 2\n", true},
      {"~: 1\nnull: 2\n", false},
      {"m: &m {a: 1}\nn: {<<: *m, a: 2}\n", true},
      {"outer: {inner: {k: 1, k: 2}}\n", false},
      {"<<: 5\n", false},
      {"<<: [{a: 1}, 5]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = read_document(c.text);
    // error() is read only on failure.
    EXPECT_EQ(doc.has_value(), c.ok) << (doc ? "" : doc.error().message());
  }
}

TEST(YamlDocument, ErrorsCarryPositionAndExcerpt) {
  auto doc = read_document("ref: ok\nlabels: [a, *missing]\n");
  ASSERT_FALSE(doc.has_value());
  // Column 13 is the `*`, because "labels: [a, " is 12 characters; the caret line repeats that
  // offset after the gutter.
  EXPECT_EQ(doc.error().message(),
            "unknown anchor `missing` at line 2 column 13\n"
            "2 | labels: [a, *missing]\n"
            "  |             ^");

  // Long lines are cropped 64 characters either side of the position.
  const std::string long_line = "k: [" + std::string(100, 'x') + ", *missing, " + std::string(100, 'y') + "]\n";
  auto cropped = read_document(long_line);
  ASSERT_FALSE(cropped.has_value());
  const std::string& message = cropped.error().message();
  const auto excerpt = message.substr(message.find('\n') + 1);
  // The `*` is at column 107 (4 + 100 + 2 + 1). Keeping the 64 characters before it leaves 62 x's
  // and ", ". Keeping 64 from it onward leaves "*missing, " and 54 y's. The "..." on the left
  // shifts the caret by 3.
  EXPECT_EQ(excerpt, "1 | ..." + std::string(62, 'x') + ", *missing, " + std::string(54, 'y') + "...\n" + "  | " +
                         std::string(3 + 64, ' ') + "^");
}

TEST(YamlDocument, RefusesInvalidInputWithoutCrashing) {
  // The inputs are an invalid UTF-8 byte, an embedded NUL, tab indentation, unclosed flow
  // sequences, an alias inside its own anchor's node, an alias with no name, and two documents.
  for (std::string text :
       {std::string("a: \"\xff\"\n"), std::string("a: b\0c\n", 7), std::string("\t- x\n"), std::string("[[[[[[[[[["),
        std::string("&a [*a]"), std::string("a: *"), std::string("--- a\n--- b\n")}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(read_document(text).has_value());
  }
}

// After a0, each anchor is a sequence of `width` aliases of the previous one, so replaying
// a{levels-1} yields width^(levels-1) scalars; laughs(3, 2) gives "a0: &a0 lol\na1: &a1 [*a0,
// *a0]\na2: &a2 [*a1, *a1]\n".
std::string laughs(int levels, int width) {
  std::string text = "a0: &a0 lol\n";
  for (int i = 1; i < levels; ++i) {
    text += fmt::format("a{}: &a{} [", i, i);
    // Every alias but the first is preceded by ", ".
    for (int j = 0; j < width; ++j) text += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    text += "]\n";
  }
  return text;
}

TEST(YamlDocument, NestsUpToTheDepthLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deepest = read_document(nested(2000));
  ASSERT_TRUE(deepest.has_value()) << first_line(deepest.error());
  // Each '[' opens one level, so 2000 brackets reach exactly the default depth limit.
  EXPECT_EQ((*deepest)->size.height, 2000u);
  auto deeper = read_document(nested(2001));
  ASSERT_FALSE(deeper.has_value());
  // The 2001st '[' is the one that crosses the limit, hence column 2001.
  EXPECT_EQ(first_line(deeper.error()), "YAML limit exceeded: more than 2000 levels of nesting at line 1 column 2001");
}

TEST(YamlDocument, LimitsStopExpansionEarly) {
  // Nine levels of ten aliases would replay a billion nodes.
  auto bomb = read_document(laughs(10, 10));
  ASSERT_FALSE(bomb.has_value());
  // Only checks that some limit fired, not which one.
  EXPECT_NE(bomb.error().message().find("YAML limit exceeded"), std::string::npos) << bomb.error().message();

  struct Case {
    const char* name;
    Limits limits;
    std::string text;
    const char* message;
  } cases[] = {
      {"events", Limits{.events = 10}, "[1, 2, 3, 4, 5, 6, 7, 8]", "more than 10 parse events"},
      {"depth", Limits{.depth = 3}, "[[[[1]]]]", "more than 3 levels of nesting"},
      {"depth through an alias", Limits{.depth = 3}, "- &x [[1]]\n- [*x]\n", "more than 3 levels of nesting"},
      {"nodes", Limits{.nodes = 5}, "[1, 2, 3, 4, 5]", "more than 5 nodes"},
      {"nodes through aliases", Limits{.nodes = 8}, "- &x [1, 2, 3]\n- *x\n", "more than 8 nodes"},
      {"scalar bytes", Limits{.scalar_bytes = 8}, "[abcd, efgh, i]", "more than 8 bytes of scalars"},
      {"aliases", Limits{.aliases = 2}, "[&x 1, *x, *x, *x]", "more than 2 aliases"},
      {"anchors", Limits{.anchors = 2}, "[&x 1, &y 2, &z 3]", "more than 2 anchors"},
      {"merge keys", Limits{.merge_keys = 1}, "- &m {a: 1}\n- {<<: *m}\n- {<<: *m}\n", "more than 1 merge keys"},
      {"replayed events", Limits{.replayed_events = 5}, "- &x [1, 2]\n- *x\n- *x\n", "more than 5 replayed events"},
      {"replay depth", Limits{.replay_depth = 2}, "- &a 1\n- &b [*a]\n- &c [*b]\n- [*c]\n",
       "more than 2 levels of aliases within aliases"},
      {"alias ratio", Limits{.ratio_from_aliases = 4, .aliases_per_anchor = 1}, "[&x 1, *x, *x, *x, *x]",
       "too many aliases for the anchors: 4 aliases, 1 anchors"},
  };
  // Each case lowers one limit and leaves the rest at their defaults. Replayed nodes count too: "-
  // &x [1, 2, 3]\n- *x\n" holds 1 + 1 + 3 = 5 nodes, and the replay adds 4 more, giving 9 > 8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = read_document(c.text, c.limits);
    ASSERT_FALSE(doc.has_value());
    // The match is made on the first line only, which also carries the position.
    EXPECT_NE(first_line(doc.error()).find(c.message), std::string::npos) << doc.error().message();
  }
}

}  // namespace
}  // namespace qm::yaml
