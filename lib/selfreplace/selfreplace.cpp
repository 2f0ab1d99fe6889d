#include "lib/selfreplace/selfreplace.hpp"

#include <atomic>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "lib/dirs/files.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qm::selfreplace {

namespace fs = std::filesystem;

namespace {

unsigned long process_id() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// A hidden name in the target's folder that no other run picks.
fs::path unique_sibling(const fs::path& target, std::string_view kind) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return target.parent_path() / fmt::format(".{}.{}-{}-{}-{:08x}", target.filename().string(), kind, process_id(),
                                            counter.fetch_add(1), static_cast<std::uint32_t>(random()));
}

}  // namespace

#ifdef _WIN32

namespace {

constexpr std::string_view ASIDE = "old";

}  // namespace

Result<fs::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(dirs::system_error_message(GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> replace_executable(const fs::path& given, const fs::path& replacement) {
  std::error_code ec;
  fs::path target = fs::is_symlink(given, ec) ? fs::canonical(given, ec) : given;
  if (ec) return fail(dirs::os_error_message(ec.value()));
  // Windows would move a folder aside as readily as a file: refuse it as
  // opening it for writing would be refused.
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(dirs::system_error_message(GetLastError()));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(dirs::system_error_message(ERROR_ACCESS_DENIED));
  fs::path incoming = unique_sibling(target, "new");
  if (!CopyFileW(replacement.c_str(), incoming.c_str(), TRUE)) return fail(dirs::system_error_message(GetLastError()));
  fs::path aside = unique_sibling(target, ASIDE);
  if (!MoveFileExW(target.c_str(), aside.c_str(), 0)) {
    DWORD code = GetLastError();
    DeleteFileW(incoming.c_str());
    return fail(dirs::system_error_message(code));
  }
  if (!MoveFileExW(incoming.c_str(), target.c_str(), 0)) {
    DWORD code = GetLastError();
    MoveFileExW(aside.c_str(), target.c_str(), 0);
    DeleteFileW(incoming.c_str());
    return fail(dirs::system_error_message(code));
  }
  // Succeeds only when the old file is not running; startup() retries.
  DeleteFileW(aside.c_str());
  return {};
}

void startup() {
  auto exe = current_executable();
  if (!exe) return;
  std::string prefix = fmt::format(".{}.{}-", exe->filename().string(), ASIDE);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(exe->parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) DeleteFileW(entry.path().c_str());
  }
}

#else

namespace {

// Flushes the file's content to the disk.
Result<void> sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(dirs::os_error_message(errno));
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (rc != 0) return fail(dirs::os_error_message(code));
  return {};
}

}  // namespace

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(dirs::os_error_message(ec.value()));
  return path;
}

Result<void> replace_executable(const fs::path& given, const fs::path& replacement) {
  std::error_code ec;
  fs::path target = fs::is_symlink(given, ec) ? fs::canonical(given, ec) : given;
  if (ec) return fail(dirs::os_error_message(ec.value()));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(dirs::os_error_message(errno));

  fs::path incoming = unique_sibling(target, "new");
  auto discard = [&](int code) -> Result<void> {
    std::error_code ignored;
    fs::remove(incoming, ignored);
    return fail(dirs::os_error_message(code));
  };
  fs::copy_file(replacement, incoming, ec);
  if (ec) return ec == std::errc::file_exists ? fail(dirs::os_error_message(ec.value())) : discard(ec.value());
  fs::permissions(incoming, static_cast<fs::perms>(st.st_mode & 07777), ec);
  if (ec) return discard(ec.value());
  // On disk before the rename, so a crash never leaves a truncated executable.
  if (auto synced = sync_file(incoming); !synced) {
    std::error_code ignored;
    fs::remove(incoming, ignored);
    return synced;
  }
  if (::rename(incoming.c_str(), target.c_str()) != 0) return discard(errno);
  return {};
}

void startup() {}

#endif

}  // namespace qm::selfreplace
