// Running a program and capturing its output on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "lib/sys/sys.hpp"
#include "src/version/spawn.hpp"

// The parent's environment, passed unchanged to the child.
extern char** environ;

namespace qm::version {

namespace {

struct Pipe {
  // -1 marks an end that is already closed. The destructor closes whatever is still open, so every
  // early return releases both ends.
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Reads both pipes until each reaches its end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are polled together. This way a child that fills one pipe while the parent waits on
  // the other cannot stall them both.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[1 << 16];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure stops reading, and the output gathered so far is kept.
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error retires that slot, because poll ignores a negative fd. The
      // loop ends once both slots are retired.
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

Result<Captured> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Pipe out, err;
  int fds[2];
  // O_CLOEXEC keeps these ends out of the child; only the dup2 actions below give it the write
  // ends, as descriptors 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys::errno_text(errno));
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys::errno_text(errno));
  err.read = fds[0], err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  std::string path = program.native();
  std::vector<char*> argv;
  argv.push_back(path.data());
  // posix_spawn takes char* rather than const char*, so the arguments are copied into writable
  // strings that live until the call returns.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(sys::errno_text(rc));
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;

  // The parent's write ends must be closed before draining. Otherwise the pipes never reach end of
  // file and drain never returns.
  Captured captured;
  drain(out.read, err.read, captured.out, captured.err);
  int status = 0;
  // The child is reaped only after its output is drained, and waitpid is retried when a signal
  // interrupts it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(sys::errno_text(errno));
  }
  if (WIFEXITED(status)) {
    captured.exited = true;
    captured.code = WEXITSTATUS(status);
  } else {
    captured.code = WTERMSIG(status);
    captured.core_dumped = WCOREDUMP(status);
  }
  return captured;
}

}  // namespace qm::version
