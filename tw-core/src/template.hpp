// Markdown issue templates: a Markdown text that may open with a YAML front
// matter naming the template's labels and ref.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/report/report.hpp"

namespace qm::core {

// Both members are absent without a front matter; each is absent when the
// front matter does not name it (or names it with null).
struct TemplateMetadata {
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> ref;

  friend bool operator==(const TemplateMetadata&, const TemplateMetadata&) = default;
};

struct MarkdownTemplate {
  std::string body;  // after the front matter; the whole text without one
  TemplateMetadata metadata;

  // Splits off a front matter opened by "---\n" or "---\r\n" and closed by
  // the first "\n---\n" (only when there is none, the first "\r\n---\r\n")
  // and reads it as one YAML document. A text without both delimiters is
  // all body and cannot fail. A front matter that does not read (bad YAML,
  // wrong kinds for `labels` or `ref`, a repeated key, a further document, a
  // reader limit) fails with the reader's description and position.
  static Result<MarkdownTemplate> create(std::string_view text);

  friend bool operator==(const MarkdownTemplate&, const MarkdownTemplate&) = default;
};

}  // namespace qm::core
