// What the per-system sources of the file operations share.
#pragma once

#include <filesystem>

#include "lib/report/report.hpp"

namespace qm::dirs::detail {

// A name beside `target` that no other writer picks: process id, a counter
// and a random part. The process id lets a later writer tell whose file it is.
Result<std::filesystem::path> temporary_sibling(const std::filesystem::path& target);

// Removes the temporary files that writers killed mid-rewrite left next to
// `target`: they may hold whole tokens.
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace qm::dirs::detail
