/*
 * Checks how KeyInfo loads and saves the keys file inside a temporary home, comparing exact error
 * messages. The fixture exports that home's environment before each test and builds one runtime
 * for the whole suite. Each asynchronous load or save is spawned on the runtime's executor, and
 * the test thread blocks on a future until it finishes. The cases cover a missing file, read
 * failures, the private mode and in-place replacement on save, the size limit on reads, concurrent
 * whole-store saves, per-login saves that reread the file, and host lookup by URL.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <filesystem>
#include <functional>
#include <thread>
#include <future>
#include <vector>

#include "lib/runtime/runtime.hpp"
#include "lib/url/url.hpp"
#include "tests/support/temp_home.hpp"
#include "tw-client/src/keys.hpp"
#include "tests/support/os_error.hpp"
#include "tests/support/posix_compat.hpp"

namespace qm::tw {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// This is the exact stderr text that load prints when keys.json does not exist; every other load
// outcome tested here must print nothing.
const char* const notice = "keys file not found, creating\n";

// A temporary home for this process and the runtime the async calls need.
class KeysFile : public ::testing::Test {
 protected:
  // One runtime serves the whole suite. release() moves ownership to the raw static pointer, which
  // TearDownTestSuite deletes and resets so that a later suite starts clean.
  static void SetUpTestSuite() { runtime_ = runtime::Runtime::build().value().release(); }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }
  void SetUp() override {
    // For every variable the temporary home lists, a value is exported and an absent value is
    // unset, so leftovers from the outer environment cannot take its place.
    for (const auto& [name, value] : home_.env()) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Starts the coroutine on the shared executor and blocks on the future; get() rethrows
    // anything that escapes the coroutine.
    return asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future).get();
  }
  Result<KeyInfo> load() { return run(KeyInfo::load()); }

  // Masks to the permission bits plus setuid, setgid and sticky, so a plain file created 0600
  // compares equal to 0600u. A failed stat is reported, and the zeroed st then yields 0.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.string().c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Lists every entry beside keys.json. Tests compare this list to {"keys.json"} to show that a
  // save left no temporary or lock file behind.
  std::vector<std::string> data_folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.keys_path().parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  // Builds a store that holds both login variants, an alias and a default ssh host. Only the token
  // varies, so concurrent tests can tell which store ended up in the file.
  static KeyInfo sample(const std::string& token) {
    KeyInfo store;
    store.hosts.emplace("codeberg.org", LoginInfo::Application{"me", token});
    store.hosts.emplace("h.example:3000/forge",
                        LoginInfo::OAuth{"you", "t", "r", time::OffsetDateTime::from_unix(1700000000)});
    store.aliases.emplace("cb", "codeberg.org");
    store.default_ssh.insert("git.example");
    return store;
  }

  // This is static because it is built once per suite, not once per test; run() and the concurrent
  // saves all use its executor.
  static runtime::Runtime* runtime_;
  test::TempHome home_;
};

runtime::Runtime* KeysFile::runtime_ = nullptr;

// The same expectations run twice: first with neither the data folder nor the file, then with the
// folder only.
TEST_F(KeysFile, MissingFileGivesTheEmptyStoreAndANotice) {
  for (bool folder_exists : {false, true}) {
    // Only the second pass creates the folder, so the first pass checks that load works even when
    // the folder is absent.
    if (folder_exists) fs::create_directories(home_.keys_path().parent_path());
    ::testing::internal::CaptureStderr();
    auto store = load();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), notice);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    EXPECT_EQ(*store, KeyInfo{});
    EXPECT_FALSE(fs::exists(home_.keys_path())) << "load never creates the file";
  }
}

// Each case breaks the file in its own way. load must fail with the exact message, print no
// not-found notice and attach no causes.
TEST_F(KeysFile, LoadFailures) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string message;
    // Root's reads ignore a zero mode, so the "unreadable" case would load successfully when run
    // as root.
    bool skip_as_root = false;
    int windows_code = 0;  // a system error, whose text differs on Windows
  } cases[] = {
      {"empty file", [&] { home_.write_keys(""); }, "EOF while parsing a value at line 1 column 0"},
      {"not a store", [&] { home_.write_keys("{\n  \"hosts\": []\n}"); },
       "invalid type: sequence, expected a map at line 2 column 11"},
      {"a folder", [&] { fs::create_directories(home_.keys_path()); }, "Is a directory (os error 21)", false,
       test::WINDOWS_ACCESS_DENIED},
      {"unreadable",
       [&] {
         // The content is a valid store, so only the zero mode can make this load fail.
         home_.write_keys("{\"hosts\":{}}");
         ::chmod(home_.keys_path().string().c_str(), 0);
       },
       "Permission denied (os error 13)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.skip_as_root && ::geteuid() == 0) continue;
    // Removes whatever the previous case left, which is a file or, after "a folder", a directory
    // at the keys path.
    fs::remove_all(home_.keys_path());
    c.setup();
    ::testing::internal::CaptureStderr();
    auto store = load();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(store.has_value());
    // System errors go through expect_os_error with the Windows code, because their text differs
    // on that platform.
    if (c.windows_code != 0) {
      test::expect_os_error(store.error().message(), c.message, c.windows_code);
    } else {
      EXPECT_EQ(store.error().message(), c.message);
    }
    // The errors are flat: the message alone carries the whole description.
    EXPECT_TRUE(store.error().causes().empty());
  }
}

#ifdef _WIN32
// Another program holding keys.json without sharing it: reading and saving
// report the system's refusal and leave the file as it was.
TEST_F(KeysFile, FileLockedByAnotherProgramIsReported) {
  constexpr int SHARING_VIOLATION = 32;
  home_.write_keys("{\"hosts\":{}}");
  // A share mode of 0 refuses every other open of the file, for reading or writing, until this
  // handle is closed.
  HANDLE lock = CreateFileW(home_.keys_path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  auto store = load();
  auto saved = run(sample("t").save());
  // The handle is closed before any assertion so that a failing check cannot leave the temporary
  // home locked.
  CloseHandle(lock);
  ASSERT_FALSE(store.has_value());
  test::expect_os_error(store.error().message(), "", SHARING_VIOLATION);
  ASSERT_FALSE(saved.has_value());
  test::expect_os_error(saved.error().message(), "", SHARING_VIOLATION);
  EXPECT_EQ(home_.read_keys(), "{\"hosts\":{}}");
  EXPECT_EQ(data_folder_names(), std::vector<std::string>{"keys.json"});
}
#endif

TEST_F(KeysFile, SaveCreatesAPrivateFileThatLoadsBack) {
  const KeyInfo store = sample("secret");
  auto saved = run(store.save());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // The file must hold exactly what write_store produces, byte for byte.
  EXPECT_EQ(home_.read_keys(), write_store(store));
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(mode_of(home_.keys_path()), 0600u);
#endif
  auto back = load();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, store);
}

// The old file is over 100000 bytes, which is far longer than the new content, so a save that
// wrote in place without truncating would leave a tail behind. Setting mode 0640 checks that the
// existing mode is kept rather than reset to 0600.
TEST_F(KeysFile, SaveReplacesKeepingTheModeAndNoTemporaryFile) {
  home_.write_keys(std::string(100000, ' ') + "{\"hosts\":{}}");
  ::chmod(home_.keys_path().string().c_str(), 0640);
  ASSERT_TRUE(run(sample("t").save()).has_value());
  EXPECT_EQ(home_.read_keys(), write_store(sample("t")));
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(mode_of(home_.keys_path()), 0640u);
#endif
  // A replacing save must not leave any temporary file beside keys.json.
  EXPECT_EQ(data_folder_names(), std::vector<std::string>{"keys.json"});
}

TEST_F(KeysFile, SaveFailureLeavesTheFileAsItWas) {
  // The data folder path is taken by a file: the folder cannot be created.
  fs::create_directories(home_.keys_path().parent_path().parent_path());
  test::write_file(home_.keys_path().parent_path(), "not a folder");
  auto saved = run(sample("t").save());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Not a directory (os error 20)");

  // Root can write a 0400 file, so the second failure would not happen.
  if (::geteuid() == 0) return;  // root writes read-only files
  // Removes the blocking file so that the data folder can now be created.
  fs::remove(home_.keys_path().parent_path());
  home_.write_keys("{\"hosts\":{}}");
  ::chmod(home_.keys_path().string().c_str(), 0400);
  saved = run(sample("t").save());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Permission denied (os error 13)");
  // A failed save leaves the previous content untouched.
  EXPECT_EQ(home_.read_keys(), "{\"hosts\":{}}");
}

// Eight distinct stores are each saved three times, giving 24 saves in flight at once. The final
// file must equal one of them whole.
TEST_F(KeysFile, ConcurrentSavesNeverInterleave) {
  std::vector<KeyInfo> stores;
  for (int i = 0; i < 8; ++i) {
    // Each store fills 200 aliases with 100 copies of its own letter ('a' + i), so a file mixing
    // two saves would differ from every store.
    KeyInfo s = sample("token-" + std::to_string(i));
    // Large enough that an interleaved write would show.
    for (int j = 0; j < 200; ++j)
      s.aliases.emplace("alias-" + std::to_string(j), std::string(100, static_cast<char>('a' + i)));
    stores.push_back(std::move(s));
  }
  std::vector<std::future<Result<void>>> saves;
  for (int round = 0; round < 3; ++round)
    for (const auto& s : stores) saves.push_back(asio::co_spawn(runtime_->executor(), s.save(), asio::use_future));
  for (auto& f : saves) EXPECT_TRUE(f.get().has_value());
  auto back = load();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The loaded store must be one of the saved stores in full, not a blend of several.
  EXPECT_NE(std::find(stores.begin(), stores.end(), *back), stores.end());
  EXPECT_EQ(data_folder_names(), std::vector<std::string>{"keys.json"});
}

// A store is read whole only up to its limit; a device that never ends
// (and reports no size) is refused like a large file.
TEST_F(KeysFile, StoreReadsAreBounded) {
  const std::string store = "{\"hosts\":{}}";
  // Both oversized cases expect this same message, which names the path and the limit.
  const std::string too_large = fmt::format("{} is larger than {} bytes", home_.keys_path().string(), MAX_STORE_BYTES);
  // The valid store is padded with spaces to exactly MAX_STORE_BYTES. It loads successfully, while
  // one more byte below is refused, so the limit is inclusive.
  home_.write_keys(store + std::string(MAX_STORE_BYTES - store.size(), ' '));
  auto at_limit = load();
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error().message();

  home_.write_keys(store + std::string(MAX_STORE_BYTES - store.size() + 1, ' '));
  auto over = load();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), too_large);

  // This part only runs where /dev/zero exists. A symlink to it turns the keys path into an
  // endless input with no size to check in advance.
  if (!fs::exists("/dev/zero")) return;
  fs::remove(home_.keys_path());
  fs::create_symlink("/dev/zero", home_.keys_path());
  auto endless = load();
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message(), too_large);
}

// Saving one login rereads the file and changes only that login, so what
// another process saved in between stays; a file that is gone or no longer
// a store is left as it is.
TEST_F(KeysFile, SavingOneLoginKeepsWhatTheFileHoldsNow) {
  const std::string host = "h.example:3000/forge";
  const LoginInfo fresh = LoginInfo::OAuth{"you", "t2", "r2", time::OffsetDateTime::from_unix(1800000000)};
  KeyInfo changed = sample("changed-elsewhere");
  changed.aliases.emplace("new", "alias");
  KeyInfo without_host = sample("t");
  without_host.hosts.erase(host);
  // Gives the expected file after the save: the given store with the host set to fresh, in
  // canonical form.
  auto with_fresh = [&](KeyInfo store) {
    store.hosts.insert_or_assign(host, fresh);
    return write_store(store);
  };
  struct Case {
    const char* name;
    std::optional<std::string> at_save;  // keys.json when the save begins
    std::optional<std::string> after;    // keys.json afterwards
    std::string failure;
  } cases[] = {
      {"another process changed the rest", write_store(changed), with_fresh(changed), ""},
      {"the login was removed", write_store(without_host), with_fresh(without_host), ""},
      {"the file is gone", std::nullopt, std::nullopt, "No such file or directory (os error 2)"},
      {"the file is no store", "{\"hosts\": [", "{\"hosts\": [", read_store("{\"hosts\": [").error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data folder, which also removes a keys.json.lock left by the
    // previous case.
    fs::remove_all(home_.keys_path().parent_path());
    fs::create_directories(home_.keys_path().parent_path());
    if (c.at_save) home_.write_keys(*c.at_save);
    // save_login_to is called synchronously with an explicit path, so no runtime is involved.
    auto saved = KeyInfo::save_login_to(home_.keys_path(), host, fresh);
    // An empty string stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(saved ? "" : saved.error().message(), c.failure);
    // In the "gone" case, after is nullopt, so the file must still be absent; for a broken store,
    // the bytes must be unchanged.
    EXPECT_EQ(home_.read_keys(), c.after);
    // A lock file may remain beside keys.json, but nothing else may.
    for (const auto& name : data_folder_names()) EXPECT_TRUE(name == "keys.json" || name == "keys.json.lock") << name;
  }
}

// Saves of different logins from many threads at once: each rereads under
// the lock, so every one of them is in the file at the end.
TEST_F(KeysFile, ConcurrentLoginSavesAreAllKept) {
  // The file starts with the sample store so the test can also check that the per-login saves keep
  // entries they do not touch.
  home_.write_keys(write_store(sample("t")));
  constexpr int N = 16;
  std::vector<std::thread> threads;
  std::vector<Result<void>> results(N);
  // Each thread captures i by value and writes only its own slot of results, so the vector needs
  // no locking.
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      results[i] = KeyInfo::save_login_to(home_.keys_path(), fmt::format("host-{}", i),
                                          LoginInfo::Application{"n", fmt::format("token-{}", i)});
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().message();
  auto back = load();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  for (int i = 0; i < N; ++i) {
    auto found = back->hosts.find(fmt::format("host-{}", i));
    ASSERT_NE(found, back->hosts.end()) << i;
    EXPECT_EQ(found->second.token(), fmt::format("token-{}", i));
  }
  // The sample's host survives all 16 rewrites.
  EXPECT_EQ(back->hosts.count("codeberg.org"), 1u);
}

// Shows which parts of a URL make up the host key. The host is compared case-insensitively and the
// default port 443 drops out. User info, query and fragment are ignored. The path must match
// exactly, apart from one trailing slash. A stored key with capitals ("Upper.example") is never
// found.
TEST(GetLogin, FindsTheLoginByHostKey) {
  KeyInfo store;
  store.hosts.emplace("codeberg.org", LoginInfo::Application{"a", "t-a"});
  store.hosts.emplace("h.example:3000/forge", LoginInfo::Application{"b", "t-b"});
  store.hosts.emplace("Upper.example", LoginInfo::Application{"c", "t-c"});
  struct Case {
    const char* url;
    const char* token;  // nullptr: no login
  } cases[] = {
      {"https://codeberg.org/", "t-a"},
      {"https://CODEBERG.org:443", "t-a"},
      {"https://user:pw@codeberg.org/?q#f", "t-a"},
      {"https://codeberg.org/sub/", nullptr},
      {"http://h.example:3000/forge/", "t-b"},
      {"http://h.example:3000/forge//", nullptr},
      {"https://h.example/forge", nullptr},
      {"https://upper.example/", nullptr},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    const LoginInfo* login = store.get_login(*u);
    if (!c.token) {
      EXPECT_EQ(login, nullptr) << c.url;
    } else {
      ASSERT_NE(login, nullptr) << c.url;
      EXPECT_EQ(login->token(), c.token);
    }
  }
}

}  // namespace
}  // namespace qm::tw
