// The file operations in folders and under names that are not ASCII, as
// a user called Jürgen, or one whose names lie outside the ANSI code page,
// has them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "lib/dirs/files.hpp"
#include "lib/sys/sys.hpp"

namespace qm::dirs {
namespace {

namespace fs = std::filesystem;

fs::path utf8_path(std::string_view text) { return sys::path_of_utf8(text).value(); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(sys::utf8_of_path(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NonAsciiPaths, StoreIsReplacedAndReadBesideNamesOutsideTheCodePage) {
  struct Case {
    const char* folder;
    const char* file;
  };
  const Case cases[] = {
      {"J\xc3\xbcrgen", "keys.json"},
      {"\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1", "\xce\xba\xce\xbb\xce\xb5\xce\xb9\xce\xb4\xce\xb9\xce\xac.json"},
      {"\xe6\x9d\xb1\xe4\xba\xac", "\xe9\x8d\xb5.json"},
  };
  std::random_device random;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path root = fs::temp_directory_path() / utf8_path(fmt::format("qm-{}-{}", c.folder, random()));
    const fs::path data = root / utf8_path(c.folder) / "AppData" / "Roaming" / "data";
    ASSERT_TRUE(create_dir_all(data).has_value());
    const fs::path target = data / utf8_path(c.file);

    // A name no code page holds, and a temporary file of this process's id
    // older than any rewrite: the rewrite's clean-up scan reads both names.
    const std::string other = "\xf0\x9f\x98\x80-\xe2\x84\xa6.txt";
    ASSERT_TRUE(replace_file(data / utf8_path(other), "other").has_value());
    const std::string stale = fmt::format(".{}.{}.0.0000abcd.tmp", c.file, sys::process_id());
    ASSERT_TRUE(replace_file(data / utf8_path(stale), "old token").has_value());
    fs::last_write_time(data / utf8_path(stale), fs::file_time_type::clock::now() - std::chrono::hours(1));

    EXPECT_EQ(read_file(target).value(), std::nullopt);
    ASSERT_TRUE(replace_file(target, "one").has_value());
    auto second = replace_file(target, "two");
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(read_file(target).value(), std::optional<std::string>("two"));
    EXPECT_EQ(read_file(data / utf8_path(other)).value(), std::optional<std::string>("other"));
    std::vector<std::string> expected{c.file, other};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(data), expected);

    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
}

}  // namespace
}  // namespace qm::dirs
