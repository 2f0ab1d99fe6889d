/*
 * Turns the raw home and XDG values into a program's data and config folders. Empty or
 * unconvertible strings count as absent, relative XDG values are ignored, and $HOME wins over the
 * account's home.
 */
#include "lib/dirs/dirs.hpp"

#include "lib/sys/sys.hpp"

namespace qm::dirs {

namespace {

std::optional<std::filesystem::path> path_or_none(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  auto path = sys::path_of_utf8(*value);
  if (!path) return std::nullopt;
  return *path;
}

std::optional<std::filesystem::path> absolute_or_none(const std::optional<std::string>& value) {
  auto p = path_or_none(value);
  if (!p || !p->is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<ProjectDirs> project_dirs_from(const HomeSources& s, const AppName& app) {
  std::optional<std::filesystem::path> home = path_or_none(s.home);
  if (!home) home = path_or_none(s.passwd_home);
  if (!home) return std::nullopt;
  auto application = sys::path_of_utf8(app.application);
  if (!application) return std::nullopt;
  // With home /home/u and no usable XDG values, data is /home/u/.local/share and the result is
  // /home/u/.local/share/<application>.
  auto data = absolute_or_none(s.xdg_data).value_or(*home / ".local" / "share");
  auto config = absolute_or_none(s.xdg_config).value_or(*home / ".config");
  return ProjectDirs{data / *application, config / *application};
}

}  // namespace qm::dirs
