/*
 * Header fields are an ordered list of name and value pairs. append keeps duplicates, get returns
 * the first match, and remove drops every field whose name matches regardless of ASCII case.
 */
#include "lib/httpclient/http.hpp"

#include <algorithm>

#include "lib/text/fields.hpp"

namespace qm::httpclient {

void Headers::append(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string_view> Headers::get(std::string_view name) const { return text::first_field(fields_, name); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return text::ascii_iequals(f.first, name); });
}

}  // namespace qm::httpclient
