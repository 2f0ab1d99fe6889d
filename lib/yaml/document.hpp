// One YAML document read into a tree, with limits on everything an input
// can make the reader do: events, nesting, nodes, scalar bytes, anchors,
// aliases and their replay, merge keys. Aliases are replayed as copies of
// their anchor's node, and merge keys ("<<") are merged into their mapping,
// so a tree holds plain values only.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/report/report.hpp"

namespace qm::yaml {

struct Limits {
  std::size_t events = 1'000'000;
  std::size_t aliases = 50'000;
  std::size_t anchors = 50'000;  // distinct names
  std::size_t depth = 2'000;
  std::size_t nodes = 250'000;           // aliased copies included
  std::size_t scalar_bytes = 64u << 20;  // aliased copies included
  std::size_t merge_keys = 10'000;
  // At least this many aliases need an anchor per `aliases_per_anchor`.
  std::size_t ratio_from_aliases = 100;
  std::size_t aliases_per_anchor = 10;
  std::size_t replayed_events = 1'000'000;
  std::size_t replay_depth = 64;  // aliases within aliased nodes
};

// Where a node starts: line and column counted from 0, in characters.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

// What a node stands for once every alias in it is replayed.
struct Size {
  std::size_t events = 0;
  std::size_t nodes = 0;
  std::size_t scalar_bytes = 0;
  std::size_t height = 0;        // 0 for a scalar
  std::size_t replay_depth = 0;  // aliases within aliased nodes
};

// Immutable once built; an alias shares its anchor's node.
struct Node {
  enum class Kind : std::uint8_t { scalar, sequence, mapping };

  Kind kind = Kind::scalar;
  // A scalar that the core schema reads as null: an untagged plain "", "~",
  // "null", "Null" or "NULL", or one tagged !!null.
  bool null = false;
  // An untagged plain "<<" or one tagged !!merge.
  bool merge = false;
  std::string text;                                  // scalar
  std::vector<NodePtr> items;                        // sequence
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // mapping, merged keys last
  Mark mark;
  Size size;

  // The value of the mapping entry whose key is the non-null scalar `key`.
  const Node* find(std::string_view key) const;
  // Values compare by kind, then text or members in order; every null
  // equals every other.
  friend std::strong_ordering operator<=>(const Node& a, const Node& b);
  friend bool operator==(const Node& a, const Node& b) { return (a <=> b) == 0; }
};

// The single document of `text`; a null pointer when the text holds none (it is
// empty or only comments). A further document, a repeated key in a
// mapping, a breached limit or a syntax error fails with the reader's
// description, its position and an excerpt of the text around it.
Result<NodePtr> read_document(std::string_view text, const Limits& limits = {});

// "{message} at line L column C" (both counted from 1) and, on the lines
// after it, the line of `text` at `mark`, cropped to 64 characters either
// side of the position, with a caret under it.
Report error_at(std::string_view text, Mark mark, std::string_view message);

}  // namespace qm::yaml
