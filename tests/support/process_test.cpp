#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using qm::test::Process;

TEST(Run, CapturesBothStreamsStatusAndInput) {
  auto r = qm::test::run("/bin/sh", {.args = {"-c", "cat; echo err >&2; exit 3"}}, "in\nput");
  EXPECT_EQ(r.exit.code, 3);
  EXPECT_EQ(r.out, "in\nput");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(Run, AppliesEnvironmentChangesAndArgv0) {
  setenv("QM_SUPPORT_REMOVED", "x", 1);
  auto r = qm::test::run("/bin/sh", {.args = {"-c", "echo \"$0|${QM_SUPPORT_SET}|${QM_SUPPORT_REMOVED-unset}\""},
                                     .env = {{"QM_SUPPORT_SET", "v"}, {"QM_SUPPORT_REMOVED", std::nullopt}},
                                     .argv0 = "named"});
  unsetenv("QM_SUPPORT_REMOVED");
  EXPECT_EQ(r.out, "named|v|unset\n");
}

TEST(Run, KillsAChildThatOutlivesTheTimeout) {
  auto r = qm::test::run("/bin/sh", {.args = {"-c", "sleep 30"}}, {}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit.signal, SIGKILL);
}

TEST(Process, InteractiveLinesAndSignal) {
  Process p = Process::start("/bin/sh", {.args = {"-c", "while read l; do echo \"got $l\"; done"}});
  ASSERT_TRUE(p.write_stdin("one\n"));
  EXPECT_EQ(p.read_stdout_line(5s), "got one");
  EXPECT_EQ(p.read_stdout_line(100ms), std::nullopt);
  ASSERT_TRUE(p.write_stdin("two\nthree\n"));
  EXPECT_EQ(p.read_stdout_line(5s), "got two");
  EXPECT_EQ(p.read_stdout_line(5s), "got three");
  p.send_signal(SIGTERM);
  auto exit = p.wait(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(p.stdout_text(), "got one\ngot two\ngot three\n");
}

TEST(Process, LastLineWithoutBreakAndEnd) {
  Process p = Process::start("/bin/sh", {.args = {"-c", "printf 'a\\nb' >&2"}});
  EXPECT_EQ(p.read_stderr_line(5s), "a");
  EXPECT_EQ(p.read_stderr_line(5s), "b");
  EXPECT_EQ(p.read_stderr_line(5s), std::nullopt);
  EXPECT_EQ(p.wait(5s)->code, 0);
}

TEST(Process, MissingProgramThrows) { EXPECT_THROW(Process::start("/nonexistent/program", {}), std::runtime_error); }

TEST(TempHome, EnvPointsInsideAndIsRemoved) {
  std::filesystem::path kept;
  {
    qm::test::TempHome home;
    kept = home.root();
    home.write_keys("{}");
    for (auto& [name, value] : home.env()) {
      ASSERT_TRUE(value);
      EXPECT_TRUE(value->starts_with(home.root().string())) << name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
