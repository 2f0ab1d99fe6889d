// Replacing the running executable on Linux: the new content is renamed
// over it, and the running process keeps its open image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lib/selfreplace/selfreplace.hpp"
#include "lib/selfreplace/sibling.hpp"
#include "lib/sys/sys.hpp"

namespace qm::selfreplace {

namespace fs = std::filesystem;

namespace {

// Flushes the file's content to the disk.
Result<void> sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sys::errno_text(errno));
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (rc != 0) return fail(sys::errno_text(code));
  return {};
}

}  // namespace

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(sys::error_text(ec));
  return path;
}

Result<void> replace_executable(const fs::path& given, const fs::path& replacement) {
  std::error_code ec;
  fs::path target = fs::is_symlink(given, ec) ? fs::canonical(given, ec) : given;
  if (ec) return fail(sys::error_text(ec));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(sys::errno_text(errno));

  QM_TRY(fs::path incoming, detail::unique_sibling(target, "new"));
  auto discard = [&](std::error_code code) -> Result<void> {
    std::error_code ignored;
    fs::remove(incoming, ignored);
    return fail(sys::error_text(code));
  };
  fs::copy_file(replacement, incoming, ec);
  if (ec) return ec == std::errc::file_exists ? fail(sys::error_text(ec)) : discard(ec);
  fs::permissions(incoming, static_cast<fs::perms>(st.st_mode & 07777), ec);
  if (ec) return discard(ec);
  // On disk before the rename, so a crash never leaves a truncated executable.
  if (auto synced = sync_file(incoming); !synced) {
    std::error_code ignored;
    fs::remove(incoming, ignored);
    return synced;
  }
  if (::rename(incoming.c_str(), target.c_str()) != 0) return discard(sys::last_error());
  return {};
}

void startup() {}

}  // namespace qm::selfreplace
