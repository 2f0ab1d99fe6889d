// The services on Linux with glibc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "lib/sys/backend.hpp"
#include "lib/sys/sys.hpp"

namespace qm::sys {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::filesystem::path> path_of_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string utf8_of_path(const std::filesystem::path& path) { return path.native(); }

std::string system_message(std::error_code code) { return code.message(); }

std::error_code errno_error(int code) { return {code, std::generic_category()}; }

std::error_code last_error() { return errno_error(errno); }

std::string error_kind(std::error_code code) {
  const char* name = ::strerrorname_np(code.value());
  return name != nullptr ? name : "unknown";
}

bool is_access_denied(std::error_code code) { return code.value() == EACCES || code.value() == EPERM; }

unsigned available_processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t thread_id() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

bool process_is_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void prepare_process() {
  // glibc gives each thread that allocates an arena of its own, up to eight
  // per processor, and each keeps its own free pages: a busy HTTP server's
  // workers and pool threads held several MiB that way. Two per processor
  // leave each worker an arena of its own (fewer made workers wait on each
  // other's allocator locks) while bounding what the pool threads add.
  unsigned processors = std::thread::hardware_concurrency();
  ::mallopt(M_ARENA_MAX, static_cast<int>(2 * (processors == 0 ? 1 : processors)));
}

void return_free_memory() { ::malloc_trim(0); }

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

bool is_terminal(int fd) { return ::isatty(fd) != 0; }

std::optional<std::string> signal_name(int signal) {
  const char* name = ::sigabbrev_np(signal);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::optional<std::error_code> create_and_remove(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  ::unlink(path.c_str());
  ::close(fd);
  return std::nullopt;
}

std::string_view path_separators() { return "/"; }

std::optional<std::string_view> platform_name() {
#if defined(__x86_64__)
  return "linux-x86_64";
#else
  return std::nullopt;
#endif
}

std::string_view executable_suffix() { return ""; }

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  if (text.empty() || ::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

SocketOption exclusive_address_option() { return {SOL_SOCKET, SO_REUSEADDR}; }

bool loop_teardown_waits_for_work() { return false; }

}  // namespace qm::sys
