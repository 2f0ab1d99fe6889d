/*
 * Checks MarkdownTemplate::create on fixed inputs. Some texts split into a body and metadata;
 * others have a front matter that fails to read, with a message that says where it failed. The
 * first test compares body and metadata for each case. The second compares only a prefix of the
 * message's first line, so positions or detail after that prefix may vary.
 */
#include <gtest/gtest.h>

#include "tw-core/src/template.hpp"

namespace qm::core {
namespace {

using Labels = std::optional<std::vector<std::string>>;

// When a case finds no front matter, the expected body is the whole text and the metadata is a
// default TemplateMetadata. This holds for the dashes at the very end, an opening line alone, and
// two openings in a row. Keys other than labels and ref, and null values, also leave the metadata
// default.
TEST(MarkdownTemplate, SplitsFrontMatterFromBody) {
  struct Case {
    const char* name;
    std::string text;
    std::string body;
    TemplateMetadata metadata;
  } cases[] = {
      {"empty", "", "", {}},
      {"opening line alone", "---\n", "---\n", {}},
      {"short", "---", "---", {}},
      {"four bytes, not an opening", "--- ", "--- ", {}},
      {"no front matter", "# Bug\n\nSteps:\n", "# Bug\n\nSteps:\n", {}},
      {"labels", "---\nlabels:\n  - bug\n---\n# Bug\n\ntext\n", "# Bug\n\ntext\n", {Labels{{"bug"}}, {}}},
      {"crlf with ref", "---\r\nref: main\r\n---\r\nbody\r\n", "body\r\n", {{}, "main"}},
      {"crlf opening, lf closing", "---\r\nref: v1\n---\nbody", "body", {{}, "v1"}},
      {"two openings", "---\n---\nbody\n", "---\n---\nbody\n", {}},
      {"closing dashes at the very end", "---\nref: x\n---", "---\nref: x\n---", {}},
      {"other keys only", "---\ntitle: Bug\nabout: x\n---\nbody", "body", {}},
      {"null members", "---\nlabels: ~\nref:\n---\nbody", "body", {}},
      {"both, quoted and flow",
       "---\nlabels: [bug, \"needs triage\", 3]\nref: 'refs/heads/main'\n---\n",
       "",
       {Labels{{"bug", "needs triage", "3"}}, "refs/heads/main"}},
      {"empty labels", "---\nlabels: []\n---\n", "", {Labels{std::vector<std::string>{}}, {}}},
      {"byte-order mark", "---\n\xEF\xBB\xBFref: x\n---\n", "", {{}, "x"}},
      {"merge key", "---\nbase: &b {ref: from-base, labels: [a]}\n<<: *b\nref: own\n---\n", "", {Labels{{"a"}}, "own"}},
      {"empty front matter", "---\n\n---\nbody", "body", {}},
  };
  // SCOPED_TRACE adds the case name to every failure inside the loop, because the assertions print
  // no name of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MarkdownTemplate::create(c.text);
    // ASSERT_TRUE returns from the whole test, so after a failed read the later cases are not run,
    // and t is never dereferenced while it holds an error.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->body, c.body);
    EXPECT_EQ(t->metadata, c.metadata);
  }
}

TEST(MarkdownTemplate, AFrontMatterThatDoesNotReadFails) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // its first line
  } cases[] = {
      {"labels twice", "---\nlabels: [a]\nlabels: [b]\n---\n", "duplicate key in a mapping at line 2 column 1"},
      {"labels a string", "---\nlabels: bug\n---\n",
       "invalid type for `labels`: a string, expected a sequence of strings at line 1 column 9"},
      {"a label a mapping", "---\nlabels:\n  - ok\n  - {a: b}\n---\n",
       "invalid type for `labels[1]`: a mapping, expected a string at line 3 column 5"},
      {"ref a sequence", "---\nref: [a]\n---\n",
       "invalid type for `ref`: a sequence, expected a string at line 1 column 6"},
      {"not a mapping", "---\n- a\n---\n",
       "invalid type for the front matter: a sequence, expected a mapping at line 1 column 1"},
      // "\n---\n" is sought first, so the CRLF delimiter and the Markdown
      // before a bare-LF "---" line land in the front matter.
      {"lf delimiter found after a crlf one", "---\r\nref: main\r\n---\r\nText\r\n---\nmore\n",
       "a further YAML document where only one is allowed at line 2 column 1"},
      {"syntax", "---\nref: [a\n---\n", "while parsing a flow sequence, did not find expected ',' or ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MarkdownTemplate::create(c.text);
    // If a case reads without error, the body it produced is printed to show what the reader took
    // the text for.
    ASSERT_FALSE(t.has_value()) << t->body;
    const std::string& message = t.error().message();
    // The message is cut at its first newline and then to the length of the expected prefix. For
    // the "syntax" case, this compares only the fixed wording and leaves out whatever follows it.
    EXPECT_EQ(message.substr(0, message.find('\n')).substr(0, std::string_view(c.message).size()), c.message)
        << message;
  }
}

}  // namespace
}  // namespace qm::core
