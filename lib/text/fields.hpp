// Name-value fields kept in the order received (header fields), looked up
// by a name that compares without regard to ASCII case.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/text/ascii.hpp"

namespace qm::text {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name`, if any.
inline std::optional<std::string_view> first_field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Header fields of a request or an answer, sent or received.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`, as received (any bytes).
  std::optional<std::string_view> first(std::string_view name) const { return first_field(fields_, name); }
  // The first value of `name` when it is visible ASCII; nothing when absent
  // or when it holds any other byte.
  std::optional<std::string_view> first_text(std::string_view name) const {
    auto v = first(name);
    if (v && !is_visible_ascii(*v)) return std::nullopt;
    return v;
  }
  bool contains(std::string_view name) const { return first(name).has_value(); }
  // Drops every field named `name`.
  void remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return ascii_iequals(f.first, name); });
  }
  void clear() { fields_.clear(); }
  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
};

}  // namespace qm::text
