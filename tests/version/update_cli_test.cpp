// `quillmere version ...` run as a child process: the banner, and updates of
// a copy of the built binary from a fake package registry on loopback.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "build_info.hpp"
#include "src/version/checksum.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recorded.hpp"
#include "tests/version/registry_fixture.hpp"

namespace qm::version {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::http_date;

const std::string BANNER_LINE = fmt::format("quillmere {}\n", build::VERSION_BANNER);

TEST(VersionShow, PrintsTheBanner) {
  // Both the bare command and `show` must print the same banner and nothing on standard error.
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"version", "show"}}) {
    auto r = test::run(test::binary(), {.args = args});
    EXPECT_EQ(r.exit.code, 0);
    EXPECT_EQ(r.out, BANNER_LINE);
    EXPECT_EQ(r.err, "");
  }
}

TEST(VersionCheck, UnreachableRegistryEndsWithAReportAndNoOutput) {
  // The built-in registry through a proxy that refuses connections: the
  // request never leaves the machine.
  test::EnvChanges env = {
      {"HTTPS_PROXY", "http://127.0.0.1:1"}, {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},           {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
  auto r = test::run(test::binary(), {.args = {"version", "check"}, .env = env}, {}, 30s);
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(
      fmt::format("Error: HEAD {}/latest/quillmere-linux-x86_64\n\nCaused by:\n", build::UPDATE_BASE_URL)))
      << r.err;
}

// A copy of the built binary in a folder of its own, updated from the fake.
class Update : public testing::Test {
 protected:
  Update() {
    dir_ = home_.root() / "bin";
    fs::create_directory(dir_);
    exe_ = dir_ / "quillmere";
    install_old_build();
  }

  // The built binary under the copy's name: a hard link where the folders
  // share a file system (an update renames over it and never writes into
  // it), else a copy.
  void install_old_build() {
    // The old file is removed first because create_hard_link fails when the target exists. The
    // later installs in a loop depend on this.
    fs::remove(exe_);
    std::error_code ec;
    fs::create_hard_link(test::binary(), exe_, ec);
    if (ec) fs::copy_file(test::binary(), exe_);
    // Kept for old_build_in_place when the binary had to be copied instead of linked.
    original_size_ = fs::file_size(exe_);
  }

  // HEAD answers with `head_extra`; GET gives `build`; the sidecar `sidecar`
  // (its digest of `build` when empty).
  void publish(const std::string& head_extra, const std::string& build, std::string sidecar = "") {
    registry_.put_file("build", build);
    // The default sidecar is in sha256sum form and names the asset, so the digest matches `build`
    // unless a test supplies its own.
    if (sidecar.empty()) sidecar = sha256_hex(build).value() + "  quillmere-linux-x86_64\n";
    registry_.put_file("sidecar", sidecar);
    // `{0}` puts the asset path into all three routes, and head_extra follows the HEAD method as
    // in serve_asset_head.
    registry_.fake().set_routes(fmt::format(
        R"([{{"path": "{0}", "method": "HEAD" {1}}},
            {{"path": "{0}", "method": "GET", "body_file": "build"}},
            {{"path": "{0}.sha256", "method": "GET", "body_file": "sidecar"}}])",
        registry_.asset_path(), head_extra));
  }
  std::string last_modified(std::int64_t seconds) const {
    return fmt::format(R"(, "headers": [["Last-Modified", "{}"]])", http_date(seconds));
  }

  test::Outcome update(std::vector<std::string> extra) {
    std::vector<std::string> args = {"version", "update", "--url", registry_.base_url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run(exe_.string(), {.args = args}, {}, 60s);
  }

  std::set<std::string> folder() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : test::recorded_requests(registry_.fake())) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::string updating_line() const { return "Updating from " + registry_.asset_url() + "\n"; }
  bool old_build_in_place() const {
    // A surviving hard link proves nothing was written. Otherwise the sizes are compared before
    // the bytes, so a changed file is usually caught without reading both.
    return fs::equivalent(exe_, test::binary()) ||
           (fs::file_size(exe_) == original_size_ && test::read_file(exe_) == test::read_file(test::binary()));
  }
  void expect_unchanged() const {
    EXPECT_TRUE(old_build_in_place()) << "the executable changed";
    EXPECT_EQ(folder(), std::set<std::string>{"quillmere"});
  }

  test::TempHome home_;
  test::FakeRegistry registry_;
  fs::path dir_, exe_;
  std::uintmax_t original_size_ = 0;
  // A small stand-in for a new build; it answers --version as one does.
  const std::string new_build_ = "#!/bin/sh\necho 'quillmere 9.9.9 (0123456789ab, built 2030-01-01T00:00:00Z)'\n";
};

TEST_F(Update, InstallsANewerBuildAndSmokeTestsIt) {
  // The real program with bytes appended: it runs, and its file differs.
  const std::string build = test::read_file(test::binary()) + "\nnew build\n";
  publish(last_modified(60), build);
  auto r = update({});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, updating_line() + fmt::format("Updated {}\n  from: {}\n  to:   {}\n", exe_.string(),
                                                 build::VERSION_BANNER, build::VERSION_BANNER));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(test::read_file(exe_) == build) << "the new build is in place";
  EXPECT_EQ(fs::status(exe_).permissions(), fs::status(test::binary()).permissions());
  EXPECT_EQ(folder(), std::set<std::string>{"quillmere"}) << "no probe, sibling or temporary file is left";
  std::string asset = registry_.asset_path();
  // The order HEAD, GET, GET .sha256 shows the freshness check runs first and the digest is
  // fetched after the download.
  EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD " + asset, "GET " + asset, "GET " + asset + ".sha256"}));
}

TEST_F(Update, AlreadyUpToDateUnlessForced) {
  // A Last-Modified equal to the build instant is not newer, so only the HEAD request is made.
  publish(last_modified(0), new_build_);
  auto r = update({});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, updating_line() + fmt::format("Already up to date (built {}). Pass `--force` to reinstall anyway.\n",
                                                 build::BUILD_TIMESTAMP));
  expect_unchanged();
  EXPECT_EQ(requests(), std::vector<std::string>{"HEAD " + registry_.asset_path()});

  // Requests are cleared so that front() is the first request of the forced run.
  registry_.fake().clear_requests();
  auto forced = update({"--force"});
  ASSERT_EQ(forced.exit.code, 0) << forced.err;
  EXPECT_TRUE(test::read_file(exe_) == new_build_);
  EXPECT_EQ(requests().front(), "GET " + registry_.asset_path()) << "no freshness check when forced";
}

TEST_F(Update, FreshnessFailureOrMissingDateStillDownloads) {
  // A dropped HEAD and a HEAD with no date both let the download go ahead, and nothing is written
  // to standard error.
  for (const char* head : {R"(, "drop": true)", R"(, "status": 404)"}) {
    // Reinstalled on each pass because the previous pass replaced the executable with new_build_.
    install_old_build();
    publish(head, new_build_);
    auto r = update({});
    EXPECT_EQ(r.exit.code, 0) << head << r.err;
    EXPECT_EQ(r.err, "") << head;
    EXPECT_TRUE(test::read_file(exe_) == new_build_) << head;
  }
}

TEST_F(Update, DownloadOrDigestFailureLeavesTheExecutable) {
  struct Case {
    const char* what;
    std::string sidecar;
    std::string route_override;  // replaces the routes when set
    std::string error;           // the start of standard error
  };
  const std::string asset_url = registry_.asset_url();
  // An override of "[]" drops every route, HEAD included, so the download itself answers 404. The
  // other two cases fail after the download, at the digest step. All of them must leave the
  // executable and the folder untouched.
  const Case cases[] = {
      {"digest mismatch", std::string(64, 'a') + "  quillmere-linux-x86_64\n", "",
       "Error: checksum mismatch: expected " + std::string(64, 'a') + " (from " + asset_url + ".sha256), got "},
      {"sidecar without digest", "nothing here\n", "",
       "Error: sidecar at " + asset_url + ".sha256 did not contain a SHA-256 digest: nothing here\n"},
      {"download 404", "", "[]",
       "Error: download " + asset_url + "\n\nCaused by:\n    HTTP status client error (404 Not Found) for url (" +
           asset_url + ")\n"},
  };
  for (const auto& c : cases) {
    publish(last_modified(60), new_build_, c.sidecar);
    if (!c.route_override.empty()) registry_.fake().set_routes(c.route_override);
    auto r = update({});
    EXPECT_EQ(r.exit.code, 1) << c.what;
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.what << ": " << r.err;
    // Only the "Updating from" line reaches standard output before the failure.
    EXPECT_EQ(r.out, updating_line()) << c.what;
    expect_unchanged();
  }
}

// A password in the registry URL is sent but never printed; the HTTP
// client's own cause leaves the user information out altogether.
TEST_F(Update, PasswordInTheRegistryUrlIsNeverPrinted) {
  const std::string with_password = registry_.base_url().insert(7, "user:secret@");
  // In printed URLs the password appears as ***. The HTTP client's cause in the 404 case quotes
  // the URL with no user information at all.
  const std::string shown = registry_.asset_url().insert(7, "user:***@");
  struct Case {
    const char* what;
    std::string sidecar;
    std::string route_override;
    std::string error;
  };
  const Case cases[] = {
      {"digest mismatch", std::string(64, 'a') + "\n", "",
       "Error: checksum mismatch: expected " + std::string(64, 'a') + " (from " + shown + ".sha256), got "},
      {"download 404", "", "[]",
       "Error: download " + shown + "\n\nCaused by:\n    HTTP status client error (404 Not Found) for url (" +
           registry_.asset_url() + ")\n"},
  };
  for (const auto& c : cases) {
    publish(last_modified(60), new_build_, c.sidecar);
    if (!c.route_override.empty()) registry_.fake().set_routes(c.route_override);
    auto r = test::run(exe_.string(), {.args = {"version", "update", "--url", with_password}}, {}, 60s);
    EXPECT_EQ(r.exit.code, 1) << c.what;
    EXPECT_EQ(r.out, "Updating from " + shown + "\n") << c.what;
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.what << ": " << r.err;
    // Checks both streams for the password in every case, not only where the expected text gives
    // it away.
    EXPECT_EQ((r.out + r.err).find("secret"), std::string::npos) << c.what;
    expect_unchanged();
  }
  // "user:secret" in Base64.
  for (const auto& request : test::recorded_requests(registry_.fake()))
    EXPECT_EQ(request.header("authorization"), "Basic dXNlcjpzZWNyZXQ=") << request.method << " " << request.path;
}

TEST_F(Update, SiblingThatCannotBeWrittenStopsBeforeTheSwap) {
  // A directory at the sibling path makes writing the new build fail with "Is a directory" before
  // the swap. The test also checks that the old build is still in place.
  fs::create_directory(dir_ / "quillmere.new");
  publish(last_modified(60), new_build_);
  auto r = update({});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: write " + (dir_ / "quillmere.new").string() + "\n\nCaused by:\n    Is a directory"))
      << r.err;
  EXPECT_TRUE(old_build_in_place());
}

TEST_F(Update, SmokeTestOfTheNewBuild) {
  struct Case {
    std::string script;
    int status;
    std::string tail;  // the end of standard output, or the start of standard error
  };
  const std::string at = exe_.string();
  // The "to:" line strips a leading "quillmere " from the new build's output and keeps other
  // output whole. A failing exit status and empty output are both errors.
  const Case cases[] = {
      {"echo 'custom 9'", 0, "  to:   custom 9\n"},
      {"echo 'quillmere 2.0 (x)'", 0, "  to:   2.0 (x)\n"},
      {"exit 3", 1,
       "Error: swap succeeded but smoke test of the new binary at " + at + " failed\n\nCaused by:\n    " + at +
           " --version exited with exit code: 3: no stderr\n"},
      {"true", 1,
       "Error: swap succeeded but smoke test of the new binary at " + at + " failed\n\nCaused by:\n    " + at +
           " --version produced no output (expected the version banner)\n"},
  };
  for (const auto& c : cases) {
    install_old_build();
    std::string build = "#!/bin/sh\n" + c.script + "\n";
    publish(last_modified(60), build);
    auto r = update({});
    EXPECT_EQ(r.exit.code, c.status) << c.script << r.err;
    // Successes are checked at the end of standard output, failures at the start of standard
    // error.
    if (c.status == 0) {
      EXPECT_TRUE(r.out.ends_with(c.tail)) << r.out;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.tail)) << r.err;
      EXPECT_EQ(r.out, updating_line());
    }
    // The smoke test runs after the swap, so even a failing new build stays installed and no
    // sibling is left.
    EXPECT_EQ(test::read_file(exe_), build) << "the new build stays installed";
    EXPECT_EQ(folder(), std::set<std::string>{"quillmere"});
  }
}

TEST_F(Update, DryRunFetchesNothing) {
  // Even with --force, a dry run makes no request at all; the check after the loop covers both
  // runs.
  for (std::vector<std::string> extra : {std::vector<std::string>{"--dry-run"}, {"--force", "--dry-run"}}) {
    auto r = update(extra);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out, updating_line() + "(dry-run) would download and replace the running binary\n");
    expect_unchanged();
  }
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(Update, ProbesWithAFileNamedForTheProcessAndTheClock) {
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Watches the executable's folder for files created and deleted during a dry run.
  ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_DELETE), 0);
  auto before = std::chrono::system_clock::now();
  auto child =
      test::Process::start(exe_.string(), {.args = {"version", "update", "--dry-run", "--url", registry_.base_url()}});
  auto exit = child.wait(60s);
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(exit && exit->code == 0) << child.stderr_text();

  std::vector<std::pair<std::uint32_t, std::string>> events;
  alignas(inotify_event) char buffer[4096];
  // The descriptor is non-blocking, so the loop stops once read returns -1 with no events left.
  // Each event is a fixed header followed by `len` bytes of name, which is why the pointer moves
  // by both.
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      events.emplace_back(e->mask & (IN_CREATE | IN_DELETE), e->len ? e->name : "");
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  // A dry run still creates and removes exactly one probe file, in that order, with the same name.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, static_cast<std::uint32_t>(IN_CREATE));
  EXPECT_EQ(events[1], std::make_pair(static_cast<std::uint32_t>(IN_DELETE), events[0].second));
  const std::string prefix = fmt::format(".quillmere-update-probe-{}-", child.pid());
  const std::string& name = events[0].second;
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  // The part after the pid is nanoseconds since the epoch. It must fall between the clock readings
  // taken around the child's run.
  auto nanos = std::stoll(name.substr(prefix.size()));
  auto since = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(nanos, since(before));
  EXPECT_LE(nanos, since(after));
}

TEST_F(Update, UrlOptionBlankOrPadded) {
  const std::string built_in = std::string(build::UPDATE_BASE_URL) + "/latest/quillmere-linux-x86_64";
  struct Case {
    std::string url;
    std::string download;
  };
  const Case cases[] = {
      {"", built_in},
      {" \t ", built_in},
      {" http://127.0.0.1:9/p//", " http://127.0.0.1:9/p/latest/quillmere-linux-x86_64"},
  };
  for (const auto& c : cases) {
    auto r = test::run(exe_.string(), {.args = {"version", "update", "--dry-run", "--url", c.url}}, {}, 60s);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out, "Updating from " + c.download + "\n(dry-run) would download and replace the running binary\n");
  }
}

TEST_F(Update, UnwritableFolderIsRefusedEvenForADryRun) {
  std::vector<std::string> args = {exe_.string(), "version", "update", "--dry-run", "--url", registry_.base_url()};
  std::string program = exe_.string();
  // Root can write into a folder without the write bit, so the run is moved to an unprivileged uid
  // and gid through setpriv.
  if (::geteuid() == 0) {
    // Root writes anywhere; run the copy as an unprivileged user instead.
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    // Lets the other user reach dir_ through the home folder.
    fs::permissions(home_.root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    program = "/usr/bin/setpriv";
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  } else {
    // Without setpriv the program is the copy itself, so its path must not also be passed as the
    // first argument.
    args.erase(args.begin());
  }
  fs::permissions(dir_,
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  auto r = test::run(program, {.args = args}, {}, 60s);
  // The write bit comes back right after the run, because removing entries from a directory needs
  // it.
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(r.exit.code, 1) << r.err;
  // The refusal comes before anything is printed, even the "Updating from" line.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(fmt::format(
      "Error: permission denied: cannot write to {}. Re-run from an Administrator prompt, or move the binary to a "
      "directory you own (e.g. `%USERPROFILE%\\bin\\quillmere.exe`).\n\nLocation:",
      dir_.string())))
      << r.err;
  expect_unchanged();
}

}  // namespace
}  // namespace qm::version
