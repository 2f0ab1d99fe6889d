// Replacing the running executable by another file.
//
// On Linux the new content is copied next to the executable and renamed
// over it: the running process keeps its open image, the next start runs
// the new file, and the executable's path names either the old or the new
// file at every moment. On Windows a running executable cannot be
// overwritten, so it is moved aside within its folder first; the start-up
// step of a later start deletes what was moved aside.
#pragma once

#include <filesystem>

#include "lib/report/report.hpp"

namespace qm::selfreplace {

// The running executable's path as the operating system reports it.
Result<std::filesystem::path> current_executable();

// Puts the content of `replacement` in place of the executable at `target`
// (the running one, usually), keeping the target's permissions; a symbolic
// link is followed. `replacement` itself is left as it is. On failure the
// target is unchanged and nothing of the attempt is left behind.
Result<void> replace_executable(const std::filesystem::path& target, const std::filesystem::path& replacement);

// Runs first in every process: finishes the clean-up a replacement left
// pending. Never fails and never ends the process on Linux, where nothing
// is left pending.
void startup();

}  // namespace qm::selfreplace
