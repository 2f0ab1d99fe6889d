// A program's per-user folders, named for the program that owns them, so
// that programs sharing files can find the same folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::dirs {

// The names the folders are filed under: organisation\application below
// the roaming application data on Windows, application alone in the XDG
// folders.
struct AppName {
  std::string_view organisation;
  std::string_view application;
};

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
std::optional<ProjectDirs> project_dirs_from(const HomeSources& sources, const AppName& app);

// The folders of `app` for this user; none when the platform cannot name
// them (callers report "Could not find data directory").
std::optional<ProjectDirs> project_dirs(const AppName& app);

// The user's home folder: a non-empty $HOME, else the account's home
// (%USERPROFILE% on Windows); none when neither is known.
std::optional<std::filesystem::path> home_dir();

}  // namespace qm::dirs
