/*
 * Tests replace_executable(), which puts a replacement file's bytes at a target path and leaves
 * the replacement in place. The checks cover the target keeping its own mode bits, non-ASCII
 * folder and file names, a symbolic link as target, and a running program. On failure neither the
 * target nor its folder may change. The fixture lists the temporary folder after each call, so a
 * leftover temporary file fails the test. The Windows-only test checks the start-up cleanup, and
 * current_executable() is checked against this test binary's own name.
 */
#include "lib/selfreplace/selfreplace.hpp"

#include <gtest/gtest.h>

#include <set>

#ifndef _WIN32
#include "tests/support/process.hpp"
#endif
#include "lib/sys/sys.hpp"
#include "tests/support/temp_home.hpp"

namespace qm::selfreplace {
namespace {

namespace fs = std::filesystem;

class ReplaceExecutable : public testing::Test {
 protected:
  // Names of the folder's direct entries, so a test can prove no helper file was left behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.root())) out.insert(e.path().filename().string());
    return out;
  }
  // Writes the file, then sets exactly the given mode, so each test controls the permissions it
  // starts from.
  fs::path write(const std::string& name, const std::string& bytes, fs::perms perms) const {
    fs::path p = dir_.root() / name;
    test::write_file(p, bytes);
    fs::permissions(p, perms);
    return p;
  }

  test::TempHome dir_;
};

// Owner read, write and execute plus group read and execute; different from the replacement's
// owner-only modes, so a kept mode shows it came from the target.
constexpr auto EXEC = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

TEST_F(ReplaceExecutable, SwapsContentKeepsModeAndLeavesTheReplacement) {
  fs::path target = write("tool", "old", EXEC);
  // The replacement is only owner read and write; the target must end with EXEC all the same.
  fs::path incoming = write("tool.new", "new bytes", fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(replace_executable(target, incoming));

  EXPECT_EQ(test::read_file(target), "new bytes");
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(fs::status(target).permissions(), EXEC);
#endif
  EXPECT_EQ(test::read_file(incoming), "new bytes");
  // Exactly the two files remain: the replacement is copied rather than moved, and nothing
  // temporary is left.
  EXPECT_EQ(names(), (std::set<std::string>{"tool", "tool.new"}));
}

// The names of the target and of its folder reach the system whole, also
// when no ANSI code page holds them.
TEST_F(ReplaceExecutable, SwapsInFoldersWithNonAsciiNames) {
  // Names given as UTF-8 bytes and turned into paths through path_of_utf8, so they reach the file
  // system unchanged on each platform.
  const char* names[] = {"J\xc3\xbcrgen", "\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1", "\xe6\x9d\xb1\xe4\xba\xac"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = dir_.root() / sys::path_of_utf8(name).value();
    fs::create_directories(folder);
    const fs::path target = folder / sys::path_of_utf8(std::string(name) + ".exe").value();
    const fs::path incoming = folder / sys::path_of_utf8(std::string(name) + ".new").value();
    test::write_file(target, "old");
    test::write_file(incoming, "new bytes");

    auto replaced = replace_executable(target, incoming);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(test::read_file(target), "new bytes");
    std::set<std::string> left;
    // Entries are read back as UTF-8 so they compare with the byte strings used to create them.
    for (const auto& e : fs::directory_iterator(folder)) left.insert(sys::utf8_of_path(e.path().filename()));
    EXPECT_EQ(left, (std::set<std::string>{std::string(name) + ".exe", std::string(name) + ".new"}));
  }
}

#ifdef _WIN32

// The start-up step removes what an update moved aside beside this very
// program, and nothing else.
TEST(Startup, RemovesTheFilesAnUpdateMovedAside) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  const fs::path folder = exe->parent_path();
  const std::string name = exe->filename().string();
  // A leftover in the pattern ".<name>.old-<suffix>" is to be removed; the ".new-" file with the
  // same suffix is not.
  const fs::path aside = folder / ("." + name + ".old-1-0-0000abcd");
  const fs::path other = folder / ("." + name + ".new-1-0-0000abcd");
  test::write_file(aside, "old build");
  test::write_file(other, "not moved aside");

  startup();

  EXPECT_FALSE(fs::exists(aside));
  EXPECT_TRUE(fs::exists(other));
  // The file sits beside the real test binary, not in a temporary folder, so the test removes it
  // itself.
  fs::remove(other);
}

#else

// A copy of a system program is started from the target path and is still running while it is
// replaced; a new run of the path then runs the shell script.
TEST_F(ReplaceExecutable, ReplacesTheImageOfARunningProgram) {
  fs::path target = dir_.root() / "sleeper";
  fs::copy_file("/bin/sleep", target);
  auto running = test::Process::start(target.string(), {.args = {"30"}});
  fs::path incoming = write("sleeper.new", "#!/bin/sh\necho replaced\n", fs::perms::owner_all);

  ASSERT_TRUE(replace_executable(target, incoming));

  auto fresh = test::run(target.string(), {});
  EXPECT_EQ(fresh.exit.code, 0);
  EXPECT_EQ(fresh.out, "replaced\n");
  EXPECT_FALSE(running.wait(std::chrono::milliseconds(50))) << "the old process kept running";
}

// The link itself survives and the file it points to gets the new bytes, so the replacement is
// written through the link.
TEST_F(ReplaceExecutable, FollowsASymbolicLink) {
  fs::path real = write("real", "old", EXEC);
  fs::path link = dir_.root() / "link";
  fs::create_symlink(real, link);
  fs::path incoming = write("in", "new", EXEC);

  ASSERT_TRUE(replace_executable(link, incoming));

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(real), "new");
}

#endif

// Each case must fail with a message holding "os error" and leave "tool" still reading "old" with
// the same three entries in the folder.
TEST_F(ReplaceExecutable, FailureLeavesTargetAndFolderAsTheyWere) {
  fs::path target = write("tool", "old", EXEC);
  fs::create_directory(dir_.root() / "busy");
  write("busy/inside", "x", fs::perms::owner_all);
  fs::path incoming = write("tool.new", "new", EXEC);
  struct Case {
    const char* what;
    fs::path target;
    fs::path replacement;
  };
  const Case cases[] = {
      {"replacement missing", target, dir_.root() / "absent"},
      {"target missing", dir_.root() / "gone", incoming},
      {"target a non-empty folder", dir_.root() / "busy", incoming},
  };
  for (const auto& c : cases) {
    auto r = replace_executable(c.target, c.replacement);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find("os error"), std::string::npos) << r.error().message();
    EXPECT_EQ(test::read_file(target), "old") << c.what;
    EXPECT_EQ(names(), (std::set<std::string>{"busy", "tool", "tool.new"})) << c.what;
  }
}

// The path must be absolute, so it does not depend on the working directory.
TEST(CurrentExecutable, IsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
#ifdef _WIN32
  EXPECT_EQ(exe->filename(), "selfreplace_test.exe");
#else
  EXPECT_EQ(exe->filename(), "selfreplace_test");
#endif
}

}  // namespace
}  // namespace qm::selfreplace
