// Child processes through posix_spawn, with a reader thread polling both
// output pipes.
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "tests/support/process_output.hpp"

// The parent's environment, copied into the child's unless clear_env is set.
extern char** environ;

namespace qm::test {

namespace {

using Clock = std::chrono::steady_clock;

// errno is read when the message is built, so callers set it beforehand, as start does with
// posix_spawn's return code.
[[noreturn]] void fail_errno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Clamped at zero so poll never gets a negative timeout, which would make it wait without limit.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// State shared between a Process and its reader thread; it lives on the heap, so the thread's raw
// pointer stays valid when Process is moved.
struct Process::Shared {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  std::optional<Exit> exit;

  detail::ProcessOutput output;
  std::atomic<bool> stop{false};
  std::thread reader;

  // Drains both output pipes until they close, so the child never blocks
  // on a full pipe while the test waits for something else.
  void read_loop() {
    // Each poll lists only the streams still open; which maps a pollfd slot back to 0 (out) or 1
    // (err), the same indices ProcessOutput uses.
    int fds[2] = {out, err};
    bool open[2] = {true, true};
    char buf[65536];
    while ((open[0] || open[1]) && !stop.load()) {
      pollfd p[2];
      nfds_t n = 0;
      int which[2];
      for (int i = 0; i < 2; ++i) {
        if (!open[i]) continue;
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
      // The 50 ms limit lets the loop see stop even while something the child started keeps a pipe
      // open.
      int r = ::poll(p, n, 50);
      if (r < 0 && errno != EINTR) break;
      for (nfds_t k = 0; r > 0 && k < n; ++k) {
        if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t got = ::read(p[k].fd, buf, sizeof buf);
        // An interrupted read is retried on the next round of poll.
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes (the write end closed) or a read error ends that stream.
        if (got <= 0) {
          open[which[k]] = false;
          output.end(which[k]);
        } else {
          output.append(which[k], std::string_view(buf, static_cast<std::size_t>(got)));
        }
      }
    }
    // Both streams are ended again on leaving, so waiters wake even when stop or a poll error cut
    // the loop short.
    output.end(0);
    output.end(1);
  }

  // Caches the status so later calls and the destructor never wait on the pid twice; with WNOHANG
  // it is false while the child runs. A death by signal leaves code at -1, e.g. SIGKILL gives {-1,
  // 9}.
  bool reap(int flags) {
    if (exit) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return false;
    Exit e;
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    exit = e;
    return true;
  }

  void close_in() {
    if (in >= 0) ::close(in);
    in = -1;
  }

  ~Shared() {
    close_in();
    // Once the child is reaped its group id stays reserved only while
    // something it started still lives (and then holds the pipes).
    bool pipes_held = !output.ended();
    // Kills the group when the child is unreaped, or when it is reaped but its pipes are still
    // open.
    if (pid > 0 && (!exit || pipes_held)) ::kill(-pid, SIGKILL);
    if (pid > 0 && !exit) reap(0);
    // Set before the join so the reader leaves within one 50 ms poll even if a pipe never closes.
    stop = true;
    if (reader.joinable()) reader.join();
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
};

Process::Process(std::unique_ptr<Shared> shared) : s_(std::move(shared)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Process Process::start(const std::string& program, SpawnOptions options) {
  // A child that ends while we write to it must not take the test down.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  std::vector<std::string> argv_text;
  // argv0 replaces only argv[0]; the program searched for and run is still program.
  argv_text.push_back(options.argv0.value_or(program));
  for (auto& a : options.args) argv_text.push_back(a);

  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    // Entries without '=' are skipped.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  // Changes apply after the copy, so with clear_env a value adds to an empty set and nullopt
  // removes nothing.
  for (auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_text;
  // std::map gives the child its variables sorted by name, each name once.
  for (auto& [name, value] : env) env_text.push_back(name + "=" + value);

  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of this and later children, so another child
  // holding a write end cannot delay the end of a stream; dup2 onto 0, 1 and 2 clears the flag on
  // those copies.
  if (::pipe2(in, O_CLOEXEC) != 0) fail_errno("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) fail_errno("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) fail_errno("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Reset to their default actions so that the child does not inherit the SIGPIPE that start sets
  // to ignored.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so a time-out also ends whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  // posix_spawnp searches PATH when program has no slash, e.g. python3.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn reports failure through its return value, not errno, hence the copy into errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    errno = rc;
    fail_errno("cannot start " + program);
  }

  auto s = std::make_unique<Shared>();
  s->pid = pid;
  s->in = in[1];
  // A large write must not block past its time-out on a child that stopped reading.
  ::fcntl(s->in, F_SETFL, ::fcntl(s->in, F_GETFL) | O_NONBLOCK);
  s->out = out[0];
  s->err = err[0];
  // The thread holds the raw pointer; Shared's destructor joins it before the members it reads go
  // away.
  s->reader = std::thread([raw = s.get()] { raw->read_loop(); });
  return Process(std::move(s));
}

pid_t Process::pid() const { return s_->pid; }

bool Process::write_stdin(std::string_view bytes, std::chrono::milliseconds timeout) {
  // Fails after close_stdin.
  if (s_->in < 0) return false;
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    pollfd p{s_->in, POLLOUT, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    // Zero from poll means the deadline passed with the pipe still full.
    if (r <= 0) return false;
    ssize_t n = ::write(s_->in, bytes.data(), bytes.size());
    if (n < 0) {
      // EAGAIN comes from the nonblocking pipe when it fills between poll and write.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Process::close_stdin() { s_->close_in(); }

void Process::send_signal(int sig) {
  // Skipped once the child is reaped, since its pid may then belong to another process.
  if (!s_->exit) ::kill(s_->pid, sig);
}

void Process::kill_group() {
  if (!s_->exit) ::kill(-s_->pid, SIGKILL);
}

std::optional<Exit> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Checks with WNOHANG every 2 ms, so the timeout bounds the wait.
  while (!s_->reap(WNOHANG)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  // The pipes close with the child, unless something it started keeps them.
  s_->output.wait_ended(deadline + 1s);
  return s_->exit;
}

detail::ProcessOutput& Process::output() const { return s_->output; }

}  // namespace qm::test
