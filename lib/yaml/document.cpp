#include "lib/yaml/document.hpp"

#include <yaml.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

namespace qm::yaml {

namespace {

constexpr std::string_view NULL_TAG = "tag:yaml.org,2002:null";
constexpr std::string_view MERGE_TAG = "tag:yaml.org,2002:merge";

Mark mark_of(const yaml_mark_t& m) { return Mark{m.line, m.column}; }

std::string_view text_of(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The line and column of a byte offset, for the reader's own errors.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  Mark m;
  for (std::size_t i = 0; i < std::min(offset, text.size()); ++i) {
    if (text[i] == '\n') {
      ++m.line;
      m.column = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

class Builder {
 public:
  Builder(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {}

  Result<NodePtr> run() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return fail("out of memory while reading YAML");
    // libyaml asserts on a null input, which an empty view may hold.
    const char* input = text_.empty() ? "" : text_.data();
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input), text_.size());
    Result<NodePtr> out = nullptr;
    bool done = false;
    while (!done) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        out = fail(syntax_error(parser));
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      auto handled = on_event(event);
      yaml_event_delete(&event);
      if (!handled) {
        out = fail(std::move(handled.error()));
        break;
      }
    }
    yaml_parser_delete(&parser);
    if (!out) return out;
    return std::move(root_);
  }

 private:
  struct Frame {
    Node node;
    std::string anchor;  // empty: none
    NodePtr key;         // a mapping's key awaiting its value
  };

  Report syntax_error(const yaml_parser_t& p) const {
    const std::string problem = p.problem ? p.problem : "unknown YAML error";
    if (p.error == YAML_READER_ERROR) {
      std::string message = problem;
      if (p.problem_value != -1) message += fmt::format(" (byte {:#04x})", p.problem_value);
      return error_at(text_, mark_at_offset(text_, p.problem_offset), message);
    }
    if (p.context) return error_at(text_, mark_of(p.problem_mark), fmt::format("{}, {}", p.context, problem));
    return error_at(text_, mark_of(p.problem_mark), problem);
  }

  Report over(std::string_view what, std::size_t limit, Mark at) const {
    return error_at(text_, at, fmt::format("YAML limit exceeded: more than {} {}", limit, what));
  }

  // Counts what a node adds to the document once its aliases are replayed.
  Result<void> count(const Size& size, Mark at) {
    nodes_ += size.nodes;
    scalar_bytes_ += size.scalar_bytes;
    if (nodes_ > limits_.nodes) return fail(over("nodes", limits_.nodes, at));
    if (scalar_bytes_ > limits_.scalar_bytes) return fail(over("bytes of scalars", limits_.scalar_bytes, at));
    return {};
  }

  Result<void> on_event(const yaml_event_t& e) {
    const Mark at = mark_of(e.start_mark);
    if (++events_ > limits_.events) return fail(over("parse events", limits_.events, at));
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) return fail(error_at(text_, at, "a further YAML document where only one is allowed"));
        return {};
      case YAML_STREAM_END_EVENT:
        if (aliases_ >= limits_.ratio_from_aliases &&
            (anchor_names_ == 0 || aliases_ > limits_.aliases_per_anchor * anchor_names_))
          return fail(error_at(
              text_, at,
              fmt::format("too many aliases for the anchors: {} aliases, {} anchors", aliases_, anchor_names_)));
        return {};
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        Node node;
        node.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        const std::string_view tag = text_of(s.tag);
        const bool plain = !s.tag && s.plain_implicit;
        node.null = tag == NULL_TAG || (plain && (node.text.empty() || node.text == "~" || node.text == "null" ||
                                                  node.text == "Null" || node.text == "NULL"));
        node.merge = tag == MERGE_TAG || (plain && node.text == "<<");
        node.mark = at;
        node.size = Size{1, 1, node.text.size(), 0, 0};
        QM_TRY_VOID(count(node.size, at));
        return complete(std::move(node), text_of(s.anchor), at);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack_.size() + 1 > limits_.depth) return fail(over("levels of nesting", limits_.depth, at));
        Frame f;
        const bool mapping = e.type == YAML_MAPPING_START_EVENT;
        f.node.kind = mapping ? Node::Kind::mapping : Node::Kind::sequence;
        f.node.mark = at;
        f.node.size = Size{1, 1, 0, 1, 0};
        f.anchor = text_of(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
        QM_TRY_VOID(count(Size{0, 1, 0, 0, 0}, at));
        stack_.push_back(std::move(f));
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        f.node.size.events += 1;
        if (f.node.kind == Node::Kind::mapping) QM_TRY_VOID(merge_and_check_keys(f.node));
        return complete(std::move(f.node), f.anchor, at);
      }
      case YAML_ALIAS_EVENT: {
        if (++aliases_ > limits_.aliases) return fail(over("aliases", limits_.aliases, at));
        const std::string_view name = text_of(e.data.alias.anchor);
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) return fail(error_at(text_, at, fmt::format("unknown anchor `{}`", name)));
        const NodePtr& node = found->second;
        const std::size_t replay_depth = node->size.replay_depth + 1;
        if (replay_depth > limits_.replay_depth)
          return fail(over("levels of aliases within aliases", limits_.replay_depth, at));
        replayed_ += node->size.events;
        if (replayed_ > limits_.replayed_events) return fail(over("replayed events", limits_.replayed_events, at));
        if (stack_.size() + node->size.height > limits_.depth)
          return fail(over("levels of nesting", limits_.depth, at));
        QM_TRY_VOID(count(node->size, at));
        return attach(node, replay_depth);
      }
      default: return {};
    }
  }

  // A finished node: filed under its anchor, then given to its parent.
  Result<void> complete(Node node, std::string_view anchor, Mark at) {
    auto shared = std::make_shared<const Node>(std::move(node));
    if (!anchor.empty()) {
      auto [it, fresh] = anchors_.try_emplace(std::string(anchor), shared);
      if (fresh && ++anchor_names_ > limits_.anchors) return fail(over("anchors", limits_.anchors, at));
      if (!fresh) it->second = shared;  // a later definition wins
    }
    const std::size_t replay_depth = shared->size.replay_depth;
    return attach(std::move(shared), replay_depth);
  }

  Result<void> attach(NodePtr node, std::size_t replay_depth) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return {};
    }
    Frame& parent = stack_.back();
    Size& size = parent.node.size;
    size.events += node->size.events;
    size.nodes += node->size.nodes;
    size.scalar_bytes += node->size.scalar_bytes;
    size.height = std::max(size.height, node->size.height + 1);
    size.replay_depth = std::max(size.replay_depth, replay_depth);
    if (parent.node.kind == Node::Kind::sequence) {
      parent.node.items.push_back(std::move(node));
    } else if (!parent.key) {
      parent.key = std::move(node);
    } else {
      parent.node.entries.emplace_back(std::move(parent.key), std::move(node));
      parent.key = nullptr;
    }
    return {};
  }

  // Refuses a key given twice, then adds the entries of every merged
  // mapping whose keys the mapping does not have yet, the first merged
  // mapping first. Merged entries count as copies.
  Result<void> merge_and_check_keys(Node& mapping) {
    std::vector<std::pair<NodePtr, NodePtr>> entries;
    entries.reserve(mapping.entries.size());
    // Ordered, so no input can make the lookups slow.
    std::set<const Node*, decltype([](const Node* a, const Node* b) { return *a < *b; })> keys;
    auto has = [&](const Node& key) { return keys.contains(&key); };
    auto insert = [&](std::pair<NodePtr, NodePtr> entry) {
      keys.insert(entry.first.get());
      entries.push_back(std::move(entry));
    };
    std::vector<NodePtr> sources;
    for (auto& entry : mapping.entries) {
      const Node& key = *entry.first;
      if (key.merge) {
        if (++merge_keys_ > limits_.merge_keys) return fail(over("merge keys", limits_.merge_keys, key.mark));
        const NodePtr& value = entry.second;
        if (value->kind == Node::Kind::mapping) {
          sources.push_back(value);
        } else if (value->kind == Node::Kind::sequence &&
                   std::all_of(value->items.begin(), value->items.end(),
                               [](const NodePtr& n) { return n->kind == Node::Kind::mapping; })) {
          sources.insert(sources.end(), value->items.begin(), value->items.end());
        } else {
          return fail(error_at(text_, value->mark, "a merge key needs a mapping or a sequence of mappings"));
        }
        continue;
      }
      if (has(key)) return fail(error_at(text_, key.mark, "duplicate key in a mapping"));
      insert(std::move(entry));
    }
    // The merge values were counted in the mapping; their entries now count
    // as its own.
    for (const NodePtr& source : sources) {
      for (const auto& entry : source->entries) {
        if (has(*entry.first)) continue;
        Size added{entry.first->size.events + entry.second->size.events,
                   entry.first->size.nodes + entry.second->size.nodes,
                   entry.first->size.scalar_bytes + entry.second->size.scalar_bytes, 0, 0};
        replayed_ += added.events;
        if (replayed_ > limits_.replayed_events)
          return fail(over("replayed events", limits_.replayed_events, mapping.mark));
        QM_TRY_VOID(count(added, mapping.mark));
        mapping.size.events += added.events;
        mapping.size.nodes += added.nodes;
        mapping.size.scalar_bytes += added.scalar_bytes;
        insert(entry);
      }
    }
    mapping.entries = std::move(entries);
    return {};
  }

  std::string_view text_;
  const Limits& limits_;
  std::vector<Frame> stack_;
  std::map<std::string, NodePtr, std::less<>> anchors_;
  NodePtr root_;
  std::size_t events_ = 0, documents_ = 0, aliases_ = 0, anchor_names_ = 0, nodes_ = 0, scalar_bytes_ = 0,
              merge_keys_ = 0, replayed_ = 0;
};

}  // namespace

const Node* Node::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k->kind == Kind::scalar && !k->null && k->text == key) return v.get();
  }
  return nullptr;
}

std::strong_ordering operator<=>(const Node& a, const Node& b) {
  if (&a == &b) return std::strong_ordering::equal;
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  switch (a.kind) {
    case Node::Kind::scalar:
      if (auto c = b.null <=> a.null; c != 0 || a.null) return c;
      return a.text <=> b.text;
    case Node::Kind::sequence:
      return std::lexicographical_compare_three_way(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(),
                                                    [](const NodePtr& x, const NodePtr& y) { return *x <=> *y; });
    case Node::Kind::mapping:
      return std::lexicographical_compare_three_way(a.entries.begin(), a.entries.end(), b.entries.begin(),
                                                    b.entries.end(), [](const auto& x, const auto& y) {
                                                      if (auto c = *x.first <=> *y.first; c != 0) return c;
                                                      return *x.second <=> *y.second;
                                                    });
  }
  return std::strong_ordering::equal;
}

Result<NodePtr> read_document(std::string_view text, const Limits& limits) { return Builder(text, limits).run(); }

}  // namespace qm::yaml
