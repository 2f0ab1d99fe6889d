// A child process with pipes on its standard input and output, for tests
// that drive the real binary or a helper script.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

class Child {
 public:
  // Starts `argv` with exactly `env` as its environment. Standard error goes
  // to a file whose text stderr_text() returns.
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text);
  // The next line of standard output without its line feed, or nothing when
  // the output ended or nothing came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close_stdin();
  // Waits for the exit and gives the exit status (128 + signal when killed).
  int wait();
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string err_path_;
  std::string buffer_;
  std::optional<int> status_;
};

// The environment of the test process as a map.
std::map<std::string, std::string> current_environment();

}  // namespace qm::test
