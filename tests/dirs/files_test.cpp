#include "lib/dirs/files.hpp"
#include "lib/dirs/file_lock.hpp"
#include "lib/sys/sys.hpp"
#include "tests/support/os_error.hpp"
#include "tests/support/posix_compat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace qm::dirs {
namespace {

namespace fs = std::filesystem;

using test::expect_os_error;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // A read-only file keeps Windows from removing it.
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.string().c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Only the given names are left in the folder: no temporary file survives.
  void expect_only(std::vector<std::string> names) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names);
  }

  fs::path dir_;
};

TEST_F(FilesTest, ReadFileTellsMissingFromFailing) {
  std::ofstream(dir_ / "f") << "bytes";
  EXPECT_EQ(read_file(dir_ / "f").value(), std::optional<std::string>("bytes"));
  EXPECT_EQ(read_file(dir_ / "missing").value(), std::nullopt);
  EXPECT_EQ(read_file(dir_ / "no" / "folder" / "f").value(), std::nullopt);
#ifdef _WIN32
  // A drive that does not exist is missing too.
  for (char drive = 'Q'; drive <= 'Y'; ++drive) {
    const std::string root = std::string(1, drive) + ":\\";
    if (GetDriveTypeA(root.c_str()) != DRIVE_NO_ROOT_DIR) continue;
    EXPECT_EQ(read_file(root + "keys.json").value(), std::nullopt) << root;
    break;
  }
#endif
  auto dir = read_file(dir_);
  ASSERT_FALSE(dir.has_value());
  expect_os_error(dir.error().message(), "Is a directory (os error 21)", test::WINDOWS_ACCESS_DENIED);
}

TEST_F(FilesTest, NewFileIsPrivateWhateverTheUmask) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no mode bits";
#endif
  auto old = ::umask(0);
  auto r = replace_file(dir_ / "keys.json", "{}");
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(contents(dir_ / "keys.json"), "{}");
  EXPECT_EQ(mode_of(dir_ / "keys.json"), 0600u);
  expect_only({"keys.json"});
}

TEST_F(FilesTest, ReplacingKeepsTheExistingMode) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no mode bits";
#endif
  std::ofstream(dir_ / "keys.json") << "old content that is longer";
  ::chmod((dir_ / "keys.json").string().c_str(), 0640);
  ASSERT_TRUE(replace_file(dir_ / "keys.json", "new").has_value());
  EXPECT_EQ(contents(dir_ / "keys.json"), "new");
  EXPECT_EQ(mode_of(dir_ / "keys.json"), 0640u);
  expect_only({"keys.json"});
}

TEST_F(FilesTest, TargetThatCannotBeWrittenIsRefusedAndKept) {
  std::ofstream(dir_ / "keys.json") << "old";
  ::chmod((dir_ / "keys.json").string().c_str(), 0400);
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* name;
    const char* message;
    bool skip_as_root;  // root may write a read-only file (so may Wine's programs run as root)
  } cases[] = {
      {"keys.json", "Permission denied (os error 13)", true},
      {"folder", "Is a directory (os error 21)", false},
  };
  for (const auto& c : cases) {
    if (c.skip_as_root && std::ofstream(dir_ / c.name, std::ios::app)) continue;
    auto r = replace_file(dir_ / c.name, "new");
    ASSERT_FALSE(r.has_value()) << c.name;
    expect_os_error(r.error().message(), c.message, test::WINDOWS_ACCESS_DENIED);
  }
  EXPECT_EQ(contents(dir_ / "keys.json"), "old");
  expect_only({"keys.json", "folder"});
}

TEST_F(FilesTest, MissingFolderFailsWithoutLeftovers) {
  auto r = replace_file(dir_ / "absent" / "keys.json", "x");
  ASSERT_FALSE(r.has_value());
  expect_os_error(r.error().message(), "No such file or directory (os error 2)", test::WINDOWS_PATH_NOT_FOUND);
  expect_only({});
}

TEST_F(FilesTest, SymbolicLinkIsFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
  fs::create_directory(dir_ / "real");
  std::ofstream(dir_ / "real" / "keys.json") << "old";
  fs::create_symlink("real/keys.json", dir_ / "keys.json");
  ASSERT_TRUE(replace_file(dir_ / "keys.json", "new").has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "keys.json"));
  EXPECT_EQ(contents(dir_ / "real" / "keys.json"), "new");
}

TEST_F(FilesTest, CreateDirAll) {
  ASSERT_TRUE(create_dir_all(dir_ / "a" / "b" / "c").has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(create_dir_all(dir_ / "a" / "b").has_value());
  std::ofstream(dir_ / "file") << "";
  auto r = create_dir_all(dir_ / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

// Concurrent writers never interleave and a reader only ever sees a whole
// version, never a truncated or mixed one.
TEST_F(FilesTest, ConcurrentReplacementsNeverTear) {
  const fs::path target = dir_ / "keys.json";
  std::vector<std::string> versions;
  for (char c : std::string("abcd")) versions.push_back(std::string(200000, c));
  ASSERT_TRUE(replace_file(target, versions[0]).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto got = read_file(target);
      if (!got || !*got || std::find(versions.begin(), versions.end(), **got) == versions.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (const auto& v : versions)
    writers.emplace_back([&, v] {
      for (int i = 0; i < 20; ++i) {
        auto r = replace_file(target, v);
        EXPECT_TRUE(r.has_value()) << r.error().message();
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  expect_only({"keys.json"});
}

#ifndef _WIN32  // these start writers with fork()

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::string temporary_name(const std::string& target, long pid) {
  return fmt::format(".{}.{}.7.0badf00d.tmp", target, pid);
}

// Written two minutes ago: past the age below which a temporary file may
// still be another machine's rewrite in flight.
void write_old(const fs::path& path) {
  std::ofstream(path) << "token";
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(2));
}

TEST_F(FilesTest, RewriteRemovesOnlyTheOldTemporaryFilesOfEndedWriters) {
  const long dead = ended_process();
  const long live = ::getppid();
  const long self = ::getpid();
  const std::vector<std::string> removed = {
      temporary_name("keys.json", dead), fmt::format(".keys.json.{}.0.ffffffff.tmp", dead),
      temporary_name("keys.json", self),  // a former process with this id
  };
  const std::vector<std::string> kept = {
      temporary_name("keys.json", live),
      temporary_name("other.json", dead),
      temporary_name("keys.json", dead) + ".bak",
      fmt::format(".keys.json.{}.7.0BADF00D.tmp", dead),
      fmt::format(".keys.json.{}.7.tmp", dead),
      fmt::format(".keys.json.{}x.7.0badf00d.tmp", dead),
      ".keys.json.0.7.0badf00d.tmp",
      ".keys.json.99999999999999999999.7.0badf00d.tmp",
      fmt::format("keys.json.{}.7.0badf00d.tmp", dead),
  };
  for (const auto& name : removed) write_old(dir_ / name);
  for (const auto& name : kept) write_old(dir_ / name);
  const std::string fresh = fmt::format(".keys.json.{}.9.0badf00d.tmp", dead);
  std::ofstream(dir_ / fresh) << "token";
  const std::string folder = fmt::format(".keys.json.{}.8.0badf00d.tmp", dead);
  fs::create_directory(dir_ / folder);
  fs::last_write_time(dir_ / folder, fs::file_time_type::clock::now() - std::chrono::minutes(2));

  ASSERT_TRUE(replace_file(dir_ / "keys.json", "new").has_value());
  std::vector<std::string> left = kept;
  left.insert(left.end(), {"keys.json", fresh, folder});
  expect_only(left);
}

TEST_F(FilesTest, FailedRewriteRemovesNothing) {
  const std::string stale = temporary_name("keys.json", ended_process());
  write_old(dir_ / stale);
  fs::create_directory(dir_ / "keys.json");
  ASSERT_FALSE(replace_file(dir_ / "keys.json", "new").has_value());
  expect_only({"keys.json", stale});
}

// Writers killed at any point leave keys.json whole; the next rewrite
// clears whatever temporary files they left.
TEST_F(FilesTest, KilledWritersLeaveAWholeFileAndNoTemporaryFileAfterTheNextRewrite) {
  const fs::path target = dir_ / "keys.json";
  const std::vector<std::string> versions = {std::string(100000, 'a'), std::string(50000, 'b')};
  ASSERT_TRUE(replace_file(target, versions[0]).has_value());
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0;; ++i) (void)replace_file(target, versions[i % 2]);
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(random));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto got = read_file(target);
    ASSERT_TRUE(got && *got);
    ASSERT_TRUE(**got == versions[0] || **got == versions[1]) << "size " << (*got)->size();
  }
  for (const auto& e : fs::directory_iterator(dir_))
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::minutes(2));
  ASSERT_TRUE(replace_file(target, "final").has_value());
  expect_only({"keys.json"});
}

#endif

// One holder at a time, also within one process; a waiter gives up after
// its patience with a message naming the lock file, and gets the lock once
// the holder lets go.
TEST_F(FilesTest, FileLockExcludesOtherHoldersForABoundedWait) {
  const fs::path path = dir_ / "keys.json.lock";
  auto held = FileLock::acquire(path, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto refused = FileLock::acquire(path, std::chrono::milliseconds(50));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "timed out after 50 ms waiting for the lock on " + sys::shown_path(path));

  std::optional<Result<FileLock>> waited;
  std::thread waiter([&] { waited.emplace(FileLock::acquire(path, std::chrono::seconds(10))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  { auto released = std::move(*held); }
  waiter.join();
  EXPECT_TRUE(waited->has_value()) << waited->error().message();
}

// The check before a rewrite leaves nothing behind and fails as the rewrite
// would: a folder on the path that is a file.
TEST_F(FilesTest, ReplaceableCheckLeavesNothingBehind) {
  EXPECT_TRUE(check_replaceable(dir_ / "keys.json").has_value());
  std::ofstream(dir_ / "keys.json") << "x";
  EXPECT_TRUE(check_replaceable(dir_ / "keys.json").has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"keys.json"});
  auto blocked = check_replaceable(dir_ / "keys.json" / "inner");
  ASSERT_FALSE(blocked.has_value());
  expect_os_error(blocked.error().message(), "Not a directory (os error 20)", test::WINDOWS_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace qm::dirs
