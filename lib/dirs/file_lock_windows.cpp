/*
 * Windows side of FileLock and check_replaceable. The lock is an exclusive byte-range lock over
 * the whole lock file, tried every 5 ms until the deadline. The replace check creates a probe file
 * beside the target, drops it, then opens the target for writing.
 */
#include <windows.h>

#include <atomic>

#include <fmt/format.h>

#include "lib/dirs/file_lock.hpp"
#include "lib/dirs/files.hpp"
#include "lib/sys/sys.hpp"
#include "lib/sys/windows.hpp"

namespace qm::dirs {

namespace fs = std::filesystem;

namespace {

// FileLock stores the handle as an integer, and this turns it back into a handle for the Win32
// calls.
HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& path, std::chrono::milliseconds patience) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(sys::last_error_text());
  // From here the FileLock owns the handle, so each failing return below closes it through the
  // destructor.
  FileLock lock(reinterpret_cast<std::intptr_t>(file));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    OVERLAPPED whole{};
    // The range starts at offset 0 from the zeroed OVERLAPPED and spans MAXDWORD low and high, the
    // whole file. Fail-immediately turns a held lock into an error here instead of a wait.
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) break;
    DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING)
      return fail(sys::error_text(sys::windows_error(code)));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(
          fmt::format("timed out after {} ms waiting for the lock on {}", patience.count(), sys::shown_path(path)));
    Sleep(5);
  }
  return lock;
}

FileLock::~FileLock() {
  // Closing the handle releases its lock.
  if (handle_ != NONE) CloseHandle(handle_of(handle_));
}

Result<void> check_replaceable(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  fs::path probe = target.parent_path() / fmt::format(".{}.probe-{}-{}", sys::shown_path(target.filename()),
                                                      GetCurrentProcessId(), counter.fetch_add(1));
  // CREATE_NEW with no sharing keeps the probe private, and delete-on-close removes it when the
  // handle is closed just below.
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(sys::last_error_text());
  CloseHandle(file);
  HANDLE existing = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (!sys::is_not_found(code)) return fail(sys::error_text(sys::windows_error(code)));
  } else {
    CloseHandle(existing);
  }
  return {};
}

}  // namespace qm::dirs
