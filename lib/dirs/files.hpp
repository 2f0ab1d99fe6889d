// Whole-file reads and atomic whole-file replacement, with the operating
// system's error texts ("No such file or directory (os error 2)").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/report/report.hpp"

namespace qm::dirs {

// The whole file; none when it does not exist (the file or a folder on its
// path is missing).
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Creates the folder and every missing parent; an existing folder is fine.
Result<void> create_dir_all(const std::filesystem::path& path);

// Replaces the file's whole content with `bytes` so that readers and other
// writers only ever see the old or the new content: the bytes go to a new
// sibling file that is renamed over the target. A new file gets mode 0600,
// an existing one keeps its mode; a target that cannot be opened for
// writing is refused with that error, as an in-place rewrite would be. A
// symbolic link is followed, so the file it names is replaced. The new
// content reaches the disk before the rename and the rename before success
// is reported. Afterwards the temporary files that killed writers left
// beside the target (same naming, writer process gone, over a minute old)
// are removed.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace qm::dirs
