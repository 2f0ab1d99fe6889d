#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "lib/dirs/file_lock.hpp"
#include "lib/dirs/files.hpp"
#include "lib/sys/sys.hpp"

namespace qm::dirs {

namespace fs = std::filesystem;

Result<FileLock> FileLock::acquire(const fs::path& path, std::chrono::milliseconds patience) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys::errno_text(errno));
  FileLock lock(fd);
  // flock, not fcntl: its locks belong to the open file, so two threads of
  // one process exclude each other as two processes do.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) return fail(sys::errno_text(code));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(
          fmt::format("timed out after {} ms waiting for the lock on {}", patience.count(), sys::shown_path(path)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lock;
}

FileLock::~FileLock() {
  // Closing the file releases its lock.
  if (handle_ != NONE) ::close(static_cast<int>(handle_));
}

Result<void> check_replaceable(const fs::path& given) {
  // A missing file is no failure here: only a link is resolved.
  std::error_code ec;
  const bool link = fs::is_symlink(fs::symlink_status(given, ec));
  const fs::path target = link ? fs::canonical(given, ec) : given;
  if (link && ec) return fail(sys::errno_text(ec.value()));
  static std::atomic<unsigned> counter{0};
  fs::path probe = target.parent_path() /
                   fmt::format(".{}.probe-{}-{}", sys::shown_path(target.filename()), ::getpid(), counter.fetch_add(1));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys::errno_text(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    int existing = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (existing < 0) return fail(sys::errno_text(errno));
    ::close(existing);
  } else if (errno != ENOENT) {
    return fail(sys::errno_text(errno));
  }
  return {};
}

}  // namespace qm::dirs
