// Runs a program (usually the built quillmere binary) as a child process
// with its own environment and pipes on standard input, output and error.
//
//   auto r = qm::test::run(qm::test::binary(), {.args = {"--help"}});
//   EXPECT_EQ(r.exit.code, 0);
//
//   qm::test::Process p = qm::test::Process::start(qm::test::binary(),
//       {.args = {"serve"}, .env = {{"MCP_TRANSPORT", std::nullopt}}});
//   p.write_stdin("...\n");
//   auto line = p.read_stdout_line(5s);
//
// Failures to start a child throw std::runtime_error, which GoogleTest
// reports as a failed test.
//
// On Windows the arguments, environment and folder go to CreateProcessW as
// UTF-16; the child runs in a job object of its own, on a console it shares
// with the test program and its other children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qm::test {

using namespace std::chrono_literals;

// Changes to the inherited environment: a value sets the variable, nullopt
// removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct SpawnOptions {
  std::vector<std::string> args = {};  // the arguments after argv[0]
  EnvChanges env = {};
  bool clear_env = false;                 // start from an empty environment instead
  std::optional<std::string> argv0 = {};  // default: the program as given
  std::optional<std::string> cwd = {};    // default: the test's own
};

struct Exit {
  int code = -1;   // exit status, or -1 when a signal ended the process
  int signal = 0;  // the signal that ended it, or 0 (always 0 on Windows)
};

namespace detail {
class ProcessOutput;
}

class Process {
 public:
  static Process start(const std::string& program, SpawnOptions options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the child and what it started (SIGKILL), then reaps it.
  ~Process();

  pid_t pid() const;

  // Writes all of `bytes` to the child's standard input; false when the
  // pipe is closed or the child does not take them within `timeout`.
  bool write_stdin(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  void close_stdin();

  // The next line (without its line break) not yet taken by an earlier
  // call; nullopt when none arrives within `timeout` or the stream ended
  // (a last line without a break is returned at the end).
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout = 10s);
  std::optional<std::string> read_stderr_line(std::chrono::milliseconds timeout = 10s);

  // Everything the child wrote so far, whether taken by reads or not.
  std::string stdout_text() const;
  std::string stderr_text() const;

  // On Windows SIGINT is the console's Ctrl+C and SIGTERM its Ctrl+Break
  // (Ctrl+C where that is refused); either reaches every child still
  // running on the console. Other signals end the job.
  void send_signal(int sig);
  // SIGKILL to the child and everything it started (on Windows: ends its job).
  void kill_group();

  // Waits for the child to end and for both output streams to close;
  // nullopt when it is still running after `timeout`.
  std::optional<Exit> wait(std::chrono::milliseconds timeout = 10s);

 private:
  struct Shared;
  explicit Process(std::unique_ptr<Shared> shared);
  detail::ProcessOutput& output() const;
  std::unique_ptr<Shared> s_;
};

struct Outcome {
  Exit exit;
  std::string out;
  std::string err;
  bool timed_out = false;  // the child was killed after the time-out
};

// Starts `program`, writes `input` to its standard input and closes it,
// then waits for the end and collects both outputs.
Outcome run(const std::string& program, SpawnOptions options, std::string_view input = {},
            std::chrono::milliseconds timeout = 10s);

// The built quillmere binary (from the QM_BINARY environment variable that
// CTest sets for every test).
std::string binary();

}  // namespace qm::test
