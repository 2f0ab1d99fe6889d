// The per-user folders of the XDG rules.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "lib/dirs/dirs.hpp"
#include "lib/sys/sys.hpp"

namespace qm::dirs {

namespace {

std::optional<std::string> passwd_home() {
  // sysconf may give -1 when it has no bound, and 16384 bytes is then the buffer getpwuid_r fills
  // with the entry's strings.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A lookup error, no entry for this user, or a null home folder all give none.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<ProjectDirs> project_dirs(const AppName& app) {
  HomeSources s{sys::env_value("HOME"), sys::env_value("XDG_DATA_HOME"), sys::env_value("XDG_CONFIG_HOME"),
                std::nullopt};
  // The account database is read only when $HOME cannot be used, the same fallback order
  // project_dirs_from applies.
  if (!s.home || s.home->empty()) s.passwd_home = passwd_home();
  return project_dirs_from(s, app);
}

std::optional<std::filesystem::path> home_dir() {
  auto home = sys::env_value("HOME");
  if (!home || home->empty()) home = passwd_home();
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

}  // namespace qm::dirs
