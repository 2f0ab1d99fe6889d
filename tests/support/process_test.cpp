/*
 * Tests the support code that other tests use to run programs and to give them a home folder.
 * `run` starts a child, feeds it input, collects its output and exit status, and kills it when a
 * time-out passes. `Process` keeps a child running so a test can trade lines with it, signal it
 * and wait for it. `TempHome` points the environment at a temporary folder and removes that folder
 * when it goes out of scope. Most tests start the helper child named by the build, and the first
 * argument picks what the child does.
 */
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/posix_compat.hpp"

#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using qm::test::Process;

// The build supplies the child's path as a macro, so the same tests work wherever the helper is
// built.
const std::string CHILD = QM_PROCESS_CHILD;

TEST(Run, CapturesBothStreamsStatusAndInput) {
  // The third argument becomes the child's standard input, and it must come back byte for byte,
  // including the missing final newline.
  auto r = qm::test::run(CHILD, {.args = {"copy-then-fail"}}, "in\nput");
  EXPECT_EQ(r.exit.code, 3);
  EXPECT_EQ(r.out, "in\nput");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(Run, AppliesEnvironmentChangesAndArgv0) {
  // The variable is set in the test's own environment first, so only the `nullopt` entry in `.env`
  // can make the child report it as unset.
  setenv("QM_SUPPORT_REMOVED", "x", 1);
  auto r = qm::test::run(CHILD, {.args = {"show", "QM_SUPPORT_SET", "QM_SUPPORT_REMOVED", "QM_SUPPORT_TEXT"},
                                 .env = {{"QM_SUPPORT_SET", "v"},
                                         {"QM_SUPPORT_REMOVED", std::nullopt},
                                         {"QM_SUPPORT_TEXT", "\u00e9t\u00e9 \u03a9\u6f22 \U0001F600"}},
                                 .argv0 = "named"});
  // Removed right after the run so it cannot leak into later tests.
  unsetenv("QM_SUPPORT_REMOVED");
  EXPECT_EQ(r.out, "named|v|unset|\u00e9t\u00e9 \u03a9\u6f22 \U0001F600\n");
  EXPECT_EQ(r.err, "");
}

// Spaces, quotes, backslashes and text beyond ASCII arrive as given.
TEST(Run, ArgumentsArriveAsGiven) {
  // An empty argument, a trailing backslash and backslashes before a quote are the cases the
  // Windows quoting treats specially; each must reach the child unchanged.
  std::vector<std::string> args = {
      "", "two words", "a\"quote", "trailing\\", "\\\"", "C:\\x y\\", "\u00fc\u03a9\u6f22\U0001F600"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = qm::test::run(CHILD, {.args = all});
  std::string expected;
  for (auto& a : args) expected += a + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(Run, ClearedEnvironmentHoldsOnlyTheChanges) {
  auto r = qm::test::run(CHILD, {.args = {"show", "QM_SUPPORT_SET", "QM_BINARY"},
                                 .env = {{"QM_SUPPORT_SET", "v"}},
                                 .clear_env = true,
                                 .argv0 = "named"});
  // `QM_BINARY` reads as unset, so nothing from the parent got through, while the one change and
  // `argv0` still apply.
  EXPECT_EQ(r.out, "named|v|unset\n");
}

TEST(Run, KillsAChildThatOutlivesTheTimeout) {
  auto started = std::chrono::steady_clock::now();
  auto r = qm::test::run(CHILD, {.args = {"sleep"}}, {}, 200ms);
  EXPECT_TRUE(r.timed_out);
  // The 20-second bound shows the kill did not wait for the child's sleep to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
#ifndef _WIN32
  // Only POSIX reports a signal here; on Windows the job is terminated and only an exit code is
  // set.
  EXPECT_EQ(r.exit.signal, SIGKILL);
#endif
}

TEST(Process, InteractiveLinesAndSignal) {
  Process p = Process::start(CHILD, {.args = {"echo-lines"}});
  ASSERT_TRUE(p.write_stdin("one\n"));
  EXPECT_EQ(p.read_stdout_line(5s), "got one");
  // With nothing pending, a short time-out gives `nullopt` instead of blocking.
  EXPECT_EQ(p.read_stdout_line(100ms), std::nullopt);
  ASSERT_TRUE(p.write_stdin("two\nthree\n"));
  EXPECT_EQ(p.read_stdout_line(5s), "got two");
  EXPECT_EQ(p.read_stdout_line(5s), "got three");
  // Its input stays open: only the signal (on Windows Ctrl+C, whose exit
  // status Wine and Windows give differently) ends it.
  p.send_signal(SIGTERM);
  auto exit = p.wait(5s);
  ASSERT_TRUE(exit);
#ifndef _WIN32
  EXPECT_EQ(exit->signal, SIGTERM);
#endif
  // Lines already taken by `read_stdout_line` still appear in the full text.
  EXPECT_EQ(p.stdout_text(), "got one\ngot two\ngot three\n");
}

TEST(Process, LastLineWithoutBreakAndEnd) {
  Process p = Process::start(CHILD, {.args = {"partial"}});
  EXPECT_EQ(p.read_stderr_line(5s), "a");
  EXPECT_EQ(p.read_stderr_line(5s), "b");
  // Once the unterminated last line "b" has been returned, the end of the stream reads as
  // `nullopt`.
  EXPECT_EQ(p.read_stderr_line(5s), std::nullopt);
  EXPECT_EQ(p.wait(5s)->code, 0);
}

// A child that stops reading does not hold the writer past its time-out.
TEST(Process, WriteToAChildThatDoesNotReadTimesOut) {
  Process p = Process::start(CHILD, {.args = {"sleep"}});
  // 8 << 20 is 8388608 bytes, more than the pipe can buffer, so the write can only end by its 300
  // ms time-out.
  EXPECT_FALSE(p.write_stdin(std::string(8 << 20, 'x'), 300ms));
  // The child never reads, so it must be killed before `wait` can succeed.
  p.kill_group();
  EXPECT_TRUE(p.wait(10s));
}

TEST(Process, MissingProgramThrows) { EXPECT_THROW(Process::start("/nonexistent/program", {}), std::runtime_error); }

TEST(TempHome, EnvPointsInsideAndIsRemoved) {
  std::filesystem::path kept;
  {
    qm::test::TempHome home;
    kept = home.root();
    // Writing the keys creates the data folders inside the root before the folder is removed.
    home.write_keys("{}");
    for (auto& [name, value] : home.env()) {
      // Every change is a value, and none is a removal.
      ASSERT_TRUE(value);
      EXPECT_TRUE(value->starts_with(home.root().string())) << name;
    }
  }
  // The whole tree, files included, is gone after destruction.
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
