#include "lib/dirs/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qm::dirs {

namespace fs = std::filesystem;

std::string os_error_message(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

std::string path_text(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

Result<void> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(os_error_message(ec.value()));
  return {};
}

namespace {

#ifdef _WIN32
using Pid = unsigned long;
Pid own_pid() { return GetCurrentProcessId(); }
#else
using Pid = long;
Pid own_pid() { return static_cast<long>(getpid()); }
#endif

// ".keys.json." for the target keys.json: the start of its temporary names.
std::string temporary_prefix(const fs::path& target) { return fmt::format(".{}.", target.filename().string()); }

// A name no other writer picks: process id, a counter and a random part.
// The process id lets a later writer tell whose file it is.
fs::path temporary_sibling(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto name = fmt::format("{}{}.{}.{:08x}.tmp", temporary_prefix(target), own_pid(), counter.fetch_add(1),
                          static_cast<std::uint32_t>(random()));
  return target.parent_path() / name;
}

// Decimal digits, or lower-case hexadecimal ones; at least one.
bool all_of_digits(std::string_view text, bool hex) {
  if (text.empty()) return false;
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
    if (!digit) return false;
  }
  return true;
}

// The writer's process id when `name` is a temporary name of `target` in
// exactly the form temporary_sibling gives.
std::optional<Pid> temporary_writer(std::string_view name, const fs::path& target) {
  std::string prefix = temporary_prefix(target);
  constexpr std::string_view suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto first_dot = middle.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = middle.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  std::string_view pid = middle.substr(0, first_dot);
  std::string_view count = middle.substr(first_dot + 1, second_dot - first_dot - 1);
  std::string_view random = middle.substr(second_dot + 1);
  if (!all_of_digits(pid, false) || !all_of_digits(count, false) || random.size() != 8 ||
      !all_of_digits(random, true) || pid.size() > 10)
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : pid) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<Pid>::max())) return std::nullopt;
  return static_cast<Pid>(value);
}

// True only when the system says no such process exists; any doubt (no
// right to ask, another failure) counts as alive.
bool process_is_gone(Pid pid) {
#ifdef _WIN32
  // An id that names no process is an invalid parameter.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  bool exited = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
  CloseHandle(process);
  return exited;
#else
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// A temporary file younger than this may belong to a rewrite in flight in
// another process whose id means something else here (another pid
// namespace, another machine on a shared folder); a rewrite takes far less.
constexpr auto STALE_AGE = std::chrono::minutes(1);

// Removes the temporary files that writers killed mid-rewrite left next to
// `target`: they may hold whole tokens. Stale means old and of a writer that
// is gone, or of this process's id but older than any rewrite of its own (a
// former process that had the same id). Anything else is left alone.
void remove_stale_temporaries(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const auto old = fs::file_time_type::clock::now() - STALE_AGE;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // The non-throwing increment: a folder that changes or fails mid-scan
  // just ends the scan.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    auto writer = temporary_writer(entry.path().filename().string(), target);
    std::error_code entry_ec;
    if (!writer || !entry.is_regular_file(entry_ec)) continue;
    auto written = entry.last_write_time(entry_ec);
    if (entry_ec || written > old) continue;
    if (*writer == own_pid() || process_is_gone(*writer)) fs::remove(entry.path(), entry_ec);
  }
}

Report too_large(const fs::path& path, std::size_t limit) {
  return Report(fmt::format("{} is larger than {} bytes", path_text(path), limit));
}

}  // namespace

#ifdef _WIN32

std::string system_error_message(unsigned long code) {
  return fmt::format("{} (os error {})", std::system_category().message(static_cast<int>(code)), code);
}

bool is_not_found(unsigned long code) {
  // Missing file, path, drive, network path and network name.
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
         code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Closes now, reporting the error a deferred write may surface.
  DWORD close() {
    BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok ? 0 : GetLastError();
  }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::optional<std::string>> read_file(const fs::path& path, std::size_t limit) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (is_not_found(code)) return std::optional<std::string>{};
    return fail(system_error_message(code));
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return fail(system_error_message(GetLastError()));
    if (n == 0) break;
    if (n > limit - out.size()) return fail(too_large(path, limit));
    out.append(buffer, n);
  }
  return std::optional<std::string>(std::move(out));
}

// Renames `from` over `to`. A reader or another writer may hold `to` for a
// moment (Windows cannot replace a file whose deletion is still pending),
// so a refusal is retried for a while before it counts.
DWORD move_over(const fs::path& from, const fs::path& to) {
  DWORD code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return code;
    Sleep(10);
  }
  return code;
}

Result<void> replace_file(const fs::path& target, std::string_view bytes) {
  // Refuse what an in-place rewrite could not do: a read-only or locked
  // keys.json stays as it is.
  {
    Handle probe(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (probe.get() == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (!is_not_found(code)) return fail(system_error_message(code));
    }
  }
  fs::path temp = temporary_sibling(target);
  // Created exclusively, so two writers never share a temporary file.
  Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return fail(system_error_message(GetLastError()));
  auto discard = [&](DWORD code) -> Result<void> {
    DeleteFileW(temp.c_str());
    return fail(system_error_message(code));
  };
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) {
      DWORD code = GetLastError();
      file.close();
      return discard(code);
    }
    bytes.remove_prefix(n);
  }
  // On the disk before the rename, so a crash leaves the old or the new file.
  if (!FlushFileBuffers(file.get())) {
    DWORD code = GetLastError();
    file.close();
    return discard(code);
  }
  if (DWORD code = file.close(); code != 0) return discard(code);
  if (DWORD code = move_over(temp, target); code != 0) return discard(code);
  remove_stale_temporaries(target);
  return {};
}

#else

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may surface.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_message(errno));
    }
    if (n == 0) return fail("write zero");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes a rename inside the folder durable.
Result<void> sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(os_error_message(errno));
  return {};
}

// Writes the new content next to `target` and renames it into place.
Result<void> write_and_rename(const fs::path& target, std::string_view bytes, mode_t mode) {
  fs::path temp = temporary_sibling(target);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(os_error_message(errno));
  auto discard = [&](Report report) -> Result<void> {
    ::unlink(temp.c_str());
    return fail(std::move(report));
  };
  // The creation mode passed the umask; set the wanted mode exactly.
  if (::fchmod(fd.get(), mode) != 0) return discard(Report(os_error_message(errno)));
  if (auto written = write_all(fd.get(), bytes); !written) return discard(written.error());
  // On disk before the rename, so a crash cannot leave keys.json empty.
  if (::fsync(fd.get()) != 0) return discard(Report(os_error_message(errno)));
  if (int code = fd.close(); code != 0) return discard(Report(os_error_message(code)));
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(Report(os_error_message(errno)));
  QM_TRY_VOID(sync_folder(target.parent_path()));
  remove_stale_temporaries(target);
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_file(const fs::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int code = errno;
    if (code == ENOENT) return std::optional<std::string>{};
    return fail(os_error_message(code));
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_message(errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - out.size()) return fail(too_large(path, limit));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<void> replace_file(const fs::path& given, std::string_view bytes) {
  fs::path target = given;
  struct stat st {};
  if (::lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    target = fs::canonical(given, ec);
    if (ec) return fail(os_error_message(ec.value()));
  }
  mode_t mode = 0600;
  if (::stat(target.c_str(), &st) == 0) {
    // Refuse what an in-place rewrite could not do: a read-only keys.json
    // stays read-only in content too.
    Fd probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (probe.get() < 0) return fail(os_error_message(errno));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return fail(os_error_message(errno));
  }
  return write_and_rename(target, bytes, mode);
}

#endif

}  // namespace qm::dirs
