// What must hold for any Markdown template, checked by the random-input test
// and the fuzz target: the reader answers without crashing, a template's
// body is the tail of its text, a text without front matter has no metadata,
// and a failure says where it happened.
#pragma once

#include <string>
#include <string_view>

#include "tw-core/src/template.hpp"

namespace qm::core::testing {

// Empty when all holds, else what failed.
inline std::string broken_template_invariant(std::string_view text) {
  auto t = MarkdownTemplate::create(text);
  if (!t) {
    if (t.error().message().find(" at line ") == std::string::npos) return "no position: " + t.error().message();
    return {};
  }
  if (!text.ends_with(t->body)) return "body is not the tail of the text: " + t->body;
  if (t->body.size() == text.size() && !(t->metadata == TemplateMetadata{})) return "metadata without a front matter";
  return {};
}

}  // namespace qm::core::testing
