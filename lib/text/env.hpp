// Environment variables as text.
#pragma once

#include <optional>
#include <string_view>

namespace qm::text {

// The variable's value; nothing when it is unset or not UTF-8.
std::optional<std::string_view> env_text(const char* name);

}  // namespace qm::text
