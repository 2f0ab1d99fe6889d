#include "lib/dirs/dirs.hpp"
#include "tests/support/posix_compat.hpp"
#include "tests/support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm::dirs {
namespace {

using S = std::optional<std::string>;

constexpr AppName APP{"Example Works", "notebook"};

#ifdef _WIN32

// The roaming application-data folder, which the test Wine prefix takes
// from QM_WINE_PROFILE, holds the data and config folders below the
// organisation and application names.
TEST(ProjectDirs, AreBelowTheRoamingFolder) {
  test::TempHome home;
  for (const auto& [name, value] : home.env()) ::setenv(name.c_str(), value->c_str(), 1);
  auto dirs = project_dirs(APP);
  ASSERT_TRUE(dirs.has_value());
  const auto roaming = home.root() / "AppData" / "Roaming";
  EXPECT_EQ(dirs->data_dir, roaming / "Example Works" / "notebook" / "data");
  EXPECT_EQ(dirs->config_dir, roaming / "Example Works" / "notebook" / "config");
  EXPECT_EQ(home_dir(), home.root());

  // No roaming folder: no per-user folders.
  std::filesystem::remove_all(roaming);
  EXPECT_FALSE(project_dirs(APP).has_value());
}

#else

TEST(ProjectDirs, FollowsTheXdgRules) {
  struct Case {
    const char* name;
    HomeSources sources;
    const char* data;  // nullptr: no folders
    const char* config;
  } cases[] = {
      {"home only", {"/h", {}, {}, {}}, "/h/.local/share/notebook", "/h/.config/notebook"},
      {"absolute xdg", {"/h", "/d", "/c/", {}}, "/d/notebook", "/c/notebook"},
      {"relative xdg ignored", {"/h", "rel/d", "./c", {}}, "/h/.local/share/notebook", "/h/.config/notebook"},
      {"empty xdg ignored", {"/h", "", "", {}}, "/h/.local/share/notebook", "/h/.config/notebook"},
      {"empty home uses the account", {"", {}, {}, "/acct"}, "/acct/.local/share/notebook", "/acct/.config/notebook"},
      {"no home at all", {{}, "/d", "/c", {}}, nullptr, nullptr},
      {"empty home, empty account", {"", {}, {}, ""}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dirs = project_dirs_from(c.sources, APP);
    if (!c.data) {
      EXPECT_FALSE(dirs.has_value());
      continue;
    }
    ASSERT_TRUE(dirs.has_value());
    EXPECT_EQ(dirs->data_dir.lexically_normal(), std::filesystem::path(c.data));
    EXPECT_EQ(dirs->config_dir.lexically_normal(), std::filesystem::path(c.config));
  }
}

TEST(ProjectDirs, ReadsTheProcessEnvironment) {
  ::setenv("HOME", "/tmp/qm-dirs-home", 1);
  ::setenv("XDG_DATA_HOME", "/tmp/qm-dirs-data", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  auto dirs = project_dirs(APP);
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->data_dir, "/tmp/qm-dirs-data/notebook");
  EXPECT_EQ(dirs->config_dir, "/tmp/qm-dirs-home/.config/notebook");
}

#endif

}  // namespace
}  // namespace qm::dirs
