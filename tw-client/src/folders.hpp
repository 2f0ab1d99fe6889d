// The tw client's per-user folders: keys.json in the data folder,
// client_ids in the config folder. Shared with the tw client itself.
#pragma once

#include <optional>

#include "lib/dirs/dirs.hpp"

namespace qm::tw {

inline constexpr dirs::AppName FOLDER_NAMES{"Quenlow", "tidewell"};

inline std::optional<dirs::ProjectDirs> project_dirs() { return dirs::project_dirs(FOLDER_NAMES); }

}  // namespace qm::tw
