// The per-user folders below the roaming application data.
#include <shlobj.h>
#include <windows.h>

#include "lib/dirs/dirs.hpp"
#include "lib/sys/sys.hpp"

namespace qm::dirs {

std::optional<ProjectDirs> project_dirs(const AppName& app) {
  // Both names must convert before the shell is asked, so a bad name fails without calling the
  // folder API.
  auto organisation = sys::path_of_utf8(app.organisation);
  auto application = sys::path_of_utf8(app.application);
  if (!organisation || !application) return std::nullopt;
  PWSTR raw = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw) != S_OK) {
    // The shell call may hand back memory even when it fails, so it is freed on that path too.
    CoTaskMemFree(raw);
    return std::nullopt;
  }
  std::filesystem::path base = std::filesystem::path(raw) / *organisation / *application;
  CoTaskMemFree(raw);
  return ProjectDirs{base / "data", base / "config"};
}

std::optional<std::filesystem::path> home_dir() { return sys::env_path("USERPROFILE"); }

}  // namespace qm::dirs
