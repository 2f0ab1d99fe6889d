// The per-user folders of the tw client (organisation "Quenlow", application
// "tidewell"), shared with it so both programs find the same keys.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::dirs {

struct ProjectDirs {
  std::filesystem::path data_dir;    // holds keys.json
  std::filesystem::path config_dir;  // holds client_ids
};

// What the folder lookup depends on, read from the process by
// `project_dirs()`; separate so the rules can be checked without touching
// the real environment.
struct HomeSources {
  std::optional<std::string> home;         // $HOME
  std::optional<std::string> xdg_data;     // $XDG_DATA_HOME
  std::optional<std::string> xdg_config;   // $XDG_CONFIG_HOME
  std::optional<std::string> passwd_home;  // the account's home, for an unset or empty $HOME
};

// XDG rules: an absolute $XDG_DATA_HOME / $XDG_CONFIG_HOME is used, anything
// else falls back to ~/.local/share and ~/.config. None without a home.
std::optional<ProjectDirs> project_dirs_from(const HomeSources& sources);

// The folders for this user; none when the platform cannot name them
// (callers report "Could not find data directory").
std::optional<ProjectDirs> project_dirs();

// The user's home folder: a non-empty $HOME, else the account's home
// (%USERPROFILE% on Windows); none when neither is known.
std::optional<std::filesystem::path> home_dir();

}  // namespace qm::dirs
