#include "lib/httpclient/http.hpp"

#include <algorithm>

#include "lib/text/ascii.hpp"

namespace qm::httpclient {

void Headers::append(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return text::ascii_iequals(f.first, name); });
}

}  // namespace qm::httpclient
