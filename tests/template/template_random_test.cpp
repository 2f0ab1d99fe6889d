// Mutated templates keep the invariants of template_invariants.hpp: a short,
// deterministic cousin of the fuzz target.
#include <gtest/gtest.h>

#include <random>

#include "tests/template/template_invariants.hpp"

namespace qm::core {
namespace {

// Each round takes one seed, applies one to four random edits to it, and asks the shared checker
// for a broken invariant. An empty answer means every invariant held.
TEST(MarkdownTemplateRandom, MutatedTextsKeepTheInvariants) {
  const std::string seeds[] = {
      "---\nlabels:\n  - bug\n  - 'needs triage'\nref: main\n---\n# Title\n",
      "---\r\nbase: &b {ref: x, labels: [a, b]}\r\n<<: *b\r\n---\r\nbody\r\n",
      "---\nlabels: [&l one, *l, \"two\\n\"]\nref: !!str 12\n? [k]\n: {a: [1, {b: c}]}\n---\n",
      "---\nref: |\n  block\n  text\nlabels: >-\n  folded\n---\n",
  };
  using namespace std::literals;
  // The alphabet holds YAML indicators, line breaks, tabs, the bytes of a byte-order mark, 0xFF
  // and an embedded NUL. Only the sv literal keeps that NUL, because a plain C string would end at
  // it.
  const std::string_view alphabet =
      "-\n\r :[]{},&*!|>'\"#?<%@`\t\\~\xef\xbb\xbf\xff"
      "\0"
      "abc1"sv;
  // With a fixed seed, every run makes the same edits, so a failing input comes back on the next
  // run.
  std::mt19937 random(20240601);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[pick(std::size(seeds))];
    for (std::size_t edits = 1 + pick(4); edits > 0; --edits) {
      // Using text.size() + 1 lets an insert land after the last byte. Erase and replace skip that
      // position.
      const std::size_t at = pick(text.size() + 1);
      const char c = alphabet[pick(alphabet.size())];
      switch (pick(3)) {
        case 0: text.insert(at, 1, c); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    std::string broken = testing::broken_template_invariant(text);
    // PrintToString escapes the failing input, so control bytes and NUL show up in the report.
    ASSERT_TRUE(broken.empty()) << broken << "\ninput: " << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace qm::core
