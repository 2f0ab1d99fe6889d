// Name-value fields kept in the order received (header fields), looked up
// by a name that compares without regard to ASCII case.
#pragma once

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

}  // namespace qm::text
