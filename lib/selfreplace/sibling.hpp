// What the per-system sources of the replacement share.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/report/report.hpp"

namespace qm::selfreplace::detail {

// A hidden name in the target's folder that no other run picks.
Result<std::filesystem::path> unique_sibling(const std::filesystem::path& target, std::string_view kind);

}  // namespace qm::selfreplace::detail
