#include "lib/dirs/dirs.hpp"

#ifdef _WIN32
#include <shlobj.h>
#include <stdlib.h>
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>
#endif

namespace qm::dirs {

namespace {

std::optional<std::filesystem::path> absolute_or_none(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<ProjectDirs> project_dirs_from(const HomeSources& s, const AppName& app) {
  std::optional<std::filesystem::path> home;
  if (s.home && !s.home->empty()) home = *s.home;
  else if (s.passwd_home && !s.passwd_home->empty()) home = *s.passwd_home;
  if (!home) return std::nullopt;
  auto data = absolute_or_none(s.xdg_data).value_or(*home / ".local" / "share");
  auto config = absolute_or_none(s.xdg_config).value_or(*home / ".config");
  return ProjectDirs{data / app.application, config / app.application};
}

#ifdef _WIN32

std::optional<ProjectDirs> project_dirs(const AppName& app) {
  PWSTR raw = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw) != S_OK) {
    CoTaskMemFree(raw);
    return std::nullopt;
  }
  std::filesystem::path base = std::filesystem::path(raw) / app.organisation / app.application;
  CoTaskMemFree(raw);
  return ProjectDirs{base / "data", base / "config"};
}

std::optional<std::filesystem::path> home_dir() {
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  if (!profile || !*profile) return std::nullopt;
  return std::filesystem::path(profile);
}

#else

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<ProjectDirs> project_dirs(const AppName& app) {
  HomeSources s{env("HOME"), env("XDG_DATA_HOME"), env("XDG_CONFIG_HOME"), std::nullopt};
  if (!s.home || s.home->empty()) s.passwd_home = passwd_home();
  return project_dirs_from(s, app);
}

std::optional<std::filesystem::path> home_dir() {
  auto home = env("HOME");
  if (!home || home->empty()) home = passwd_home();
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

#endif

}  // namespace qm::dirs
