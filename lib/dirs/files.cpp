#include "lib/dirs/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qm::dirs {

namespace fs = std::filesystem;

std::string os_error_message(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

Result<void> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(os_error_message(ec.value()));
  return {};
}

namespace {

// A name no other writer picks: process id, a counter and a random part.
fs::path temporary_sibling(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
#ifdef _WIN32
  unsigned long pid = GetCurrentProcessId();
#else
  long pid = static_cast<long>(getpid());
#endif
  auto name = fmt::format(".{}.{}.{}.{:08x}.tmp", target.filename().string(), pid,
                          counter.fetch_add(1), static_cast<std::uint32_t>(random()));
  return target.parent_path() / name;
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

Result<std::optional<std::string>> read_file(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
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
    out.append(buffer, n);
  }
  return std::optional<std::string>(std::move(out));
}

Result<void> replace_file(const fs::path& target, std::string_view bytes) {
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
  if (DWORD code = file.close(); code != 0) return discard(code);
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return discard(GetLastError());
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
  if (int code = fd.close(); code != 0) return discard(Report(os_error_message(code)));
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(Report(os_error_message(errno)));
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int code = errno;
    if (code == ENOENT) return std::optional<std::string>{};
    return fail(os_error_message(code));
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_message(errno));
    }
    if (n == 0) break;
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
