/*
 * Runs a program as a child process for tests. The constructor spawns it with stdin and stdout on
 * pipes and stderr in a temporary file. A test writes to the child's stdin, reads its stdout line
 * by line with a timeout, and reads everything it wrote to stderr. Closing stdin signals the end
 * of input, `wait` reaps the child and caches its status, and the destructor kills and reaps a
 * child that was never waited for, then removes the stderr file.
 */
#include "tests/support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qm::test {

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Entries without '=' are skipped; a repeated name keeps its last value.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps these descriptors out of the child except where dup2 copies them onto 0, 1 and
  // 2.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  char tmpl[] = "/tmp/qm-child-stderr-XXXXXX";
  // mkostemp rewrites the XXXXXX in `tmpl`, so `err_path_` gets the file's real name.
  int err_fd = mkostemp(tmpl, O_CLOEXEC);
  if (err_fd < 0) throw std::runtime_error("mkostemp");
  err_path_ = tmpl;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_lines;
  for (auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_lines) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawnp looks up `argv[0]` on PATH. `envp` becomes the child's whole environment, so pass
  // `current_environment()` to inherit it.
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends. `out_` then reads end of file once the child closes its
  // stdout.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_fd);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  // Ignores SIGPIPE for the whole test process, so writing to a child that has exited makes
  // `write` fail instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  close_stdin();
  // A cached status means the child is already reaped, so it is neither killed nor waited for
  // again.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) close(out_);
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

// Loops over partial writes and retries on EINTR, giving up silently on any other failure.
void Child::write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Hands out buffered lines first, without the newline. One deadline covers every retry. Timeout,
// end of file and errors all give nullopt, and a partial line stays buffered.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void Child::close_stdin() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

int Child::wait() {
  if (status_) return *status_;
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // A signal maps to 128 plus its number, so SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

std::string Child::stderr_text() const {
  // Reads the whole stderr file from its start on every call.
  std::ifstream f(err_path_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qm::test
