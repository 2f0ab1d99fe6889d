#include "src/version/spawn.hpp"

#include <fmt/format.h>

#include "lib/dirs/files.hpp"

#ifdef _WIN32
#include <windows.h>

#include <system_error>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace qm::version {

std::string Captured::status_text() const {
  if (exited) {
    if (static_cast<unsigned>(code) & 0x80000000u) return fmt::format("exit code: {:#x}", static_cast<unsigned>(code));
    return fmt::format("exit code: {}", code);
  }
#ifdef _WIN32
  return fmt::format("exit code: {}", code);
#else
  const char* name = sigabbrev_np(code);
  std::string text = name ? fmt::format("signal: {} (SIG{})", code, name) : fmt::format("signal: {}", code);
  if (core_dumped) text += " (core dumped)";
  return text;
#endif
}

#ifdef _WIN32

namespace {

std::string windows_error(DWORD code) {
  return fmt::format("{} (os error {})", std::system_category().message(static_cast<int>(code)), code);
}

// One argument as the C runtime splits a command line back into arguments.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

void read_all(HANDLE h, std::string& sink) {
  char buffer[1 << 16];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

}  // namespace

Result<Captured> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &inherit, 0)) return fail(windows_error(GetLastError()));
  if (!CreatePipe(&err_r, &err_w, &inherit, 0)) {
    DWORD code = GetLastError();
    CloseHandle(out_r), CloseHandle(out_w);
    return fail(windows_error(code));
  }
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring command = quoted(program.wstring());
  for (const auto& a : args) command += L" " + quoted(std::filesystem::path(a).wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = out_w;
  startup.hStdError = err_w;
  PROCESS_INFORMATION child{};
  BOOL started =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
  DWORD start_error = GetLastError();
  CloseHandle(out_w), CloseHandle(err_w);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!started) {
    CloseHandle(out_r), CloseHandle(err_r);
    return fail(windows_error(start_error));
  }
  Captured captured;
  std::thread err_reader([&] { read_all(err_r, captured.err); });
  read_all(out_r, captured.out);
  err_reader.join();
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess), CloseHandle(child.hThread);
  CloseHandle(out_r), CloseHandle(err_r);
  captured.exited = true;
  captured.code = static_cast<int>(code);
  return captured;
}

#else

namespace {

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Reads both pipes until each reaches its end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[1 << 16];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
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
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(dirs::os_error_message(errno));
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(dirs::os_error_message(errno));
  err.read = fds[0], err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(dirs::os_error_message(rc));
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;

  Captured captured;
  drain(out.read, err.read, captured.out, captured.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(dirs::os_error_message(errno));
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

#endif

}  // namespace qm::version
