/*
 * Splits a Markdown template into an optional YAML front matter and a body, then reads the front
 * matter into TemplateMetadata. split_front_matter only locates the delimiters, read_metadata
 * parses the YAML and checks the kinds of `labels` and `ref`, and create combines them.
 */
#include "tw-core/src/template.hpp"

#include <fmt/format.h>

#include "lib/yaml/document.hpp"

namespace qm::core {

namespace {

struct Split {
  std::string_view front_matter;
  std::string_view body;
};

std::optional<Split> split_front_matter(std::string_view text) {
  std::string_view rest;
  // The opening delimiter must start the text exactly, so a leading blank line means no front
  // matter.
  if (text.starts_with("---\n")) rest = text.substr(4);
  else if (text.starts_with("---\r\n")) rest = text.substr(5);
  else return std::nullopt;
  // A bare "\n---\n" anywhere wins over an earlier "\r\n---\r\n".
  for (std::string_view close : {std::string_view("\n---\n"), std::string_view("\r\n---\r\n")}) {
    // The closing delimiter's line breaks are consumed: "---\nref: x\n---\nHi" gives front matter
    // "ref: x" and body "Hi"; "---\n---\n" has no closing match and is all body.
    if (const auto at = rest.find(close); at != std::string_view::npos)
      return Split{rest.substr(0, at), rest.substr(at + close.size())};
  }
  return std::nullopt;
}

std::string_view describe(const yaml::Node& node) {
  if (node.kind == yaml::Node::Kind::sequence) return "a sequence";
  if (node.kind == yaml::Node::Kind::mapping) return "a mapping";
  return node.null ? "null" : "a string";
}

Result<TemplateMetadata> read_metadata(std::string_view yaml_text) {
  // A leading UTF-8 byte order mark is dropped before parsing.
  if (yaml_text.starts_with("\xEF\xBB\xBF")) yaml_text.remove_prefix(3);
  QM_TRY(const yaml::NodePtr root, yaml::read_document(yaml_text));
  TemplateMetadata metadata;
  // An empty document or a bare null gives both members absent rather than an error.
  if (!root || (root->kind == yaml::Node::Kind::scalar && root->null)) return metadata;
  auto misfit = [&](const yaml::Node& node, std::string_view what, std::string_view expected) {
    return fail(yaml::error_at(yaml_text, node.mark,
                               fmt::format("invalid type for {}: {}, expected {}", what, describe(node), expected)));
  };
  if (root->kind != yaml::Node::Kind::mapping) return misfit(*root, "the front matter", "a mapping");

  // A null `labels` counts as absent, while an empty sequence gives present but empty labels.
  if (const yaml::Node* labels = root->find("labels"); labels && !labels->null) {
    if (labels->kind != yaml::Node::Kind::sequence) return misfit(*labels, "`labels`", "a sequence of strings");
    auto& out = metadata.labels.emplace();
    for (std::size_t i = 0; i < labels->items.size(); ++i) {
      const yaml::Node& item = *labels->items[i];
      // Mappings, sequences and null items fail with their index, such as `labels[2]`.
      if (item.kind != yaml::Node::Kind::scalar || item.null)
        return misfit(item, fmt::format("`labels[{}]`", i), "a string");
      out.push_back(item.text);
    }
  }
  if (const yaml::Node* ref = root->find("ref"); ref && !ref->null) {
    if (ref->kind != yaml::Node::Kind::scalar) return misfit(*ref, "`ref`", "a string");
    metadata.ref = ref->text;
  }
  return metadata;
}

}  // namespace

Result<MarkdownTemplate> MarkdownTemplate::create(std::string_view text) {
  const auto split = split_front_matter(text);
  if (!split) return MarkdownTemplate{std::string(text), {}};
  QM_TRY(TemplateMetadata metadata, read_metadata(split->front_matter));
  return MarkdownTemplate{std::string(split->body), std::move(metadata)};
}

}  // namespace qm::core
