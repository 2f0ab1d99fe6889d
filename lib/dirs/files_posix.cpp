// The file operations on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/dirs/files.hpp"
#include "lib/dirs/files_backend.hpp"
#include "lib/sys/sys.hpp"

namespace qm::dirs {

namespace fs = std::filesystem;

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
      return fail(sys::errno_text(errno));
    }
    if (n == 0) return fail("write zero");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes a rename inside the folder durable.
Result<void> sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(sys::errno_text(errno));
  return {};
}

// Writes the new content next to `target` and renames it into place.
Result<void> write_and_rename(const fs::path& target, std::string_view bytes, mode_t mode) {
  QM_TRY(fs::path temp, detail::temporary_sibling(target));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(sys::errno_text(errno));
  auto discard = [&](Report report) -> Result<void> {
    ::unlink(temp.c_str());
    return fail(std::move(report));
  };
  // The creation mode passed the umask; set the wanted mode exactly.
  if (::fchmod(fd.get(), mode) != 0) return discard(Report(sys::errno_text(errno)));
  if (auto written = write_all(fd.get(), bytes); !written) return discard(written.error());
  // On disk before the rename, so a crash cannot leave keys.json empty.
  if (::fsync(fd.get()) != 0) return discard(Report(sys::errno_text(errno)));
  if (int code = fd.close(); code != 0) return discard(Report(sys::errno_text(code)));
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(Report(sys::errno_text(errno)));
  QM_TRY_VOID(sync_folder(target.parent_path()));
  detail::remove_stale_temporaries(target);
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int code = errno;
    if (code == ENOENT) return std::optional<std::string>{};
    return fail(sys::errno_text(code));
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
      return fail(sys::errno_text(errno));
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
    if (ec) return fail(sys::error_text(ec));
  }
  mode_t mode = 0600;
  if (::stat(target.c_str(), &st) == 0) {
    // Refuse what an in-place rewrite could not do: a read-only keys.json
    // stays read-only in content too.
    Fd probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (probe.get() < 0) return fail(sys::errno_text(errno));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return fail(sys::errno_text(errno));
  }
  return write_and_rename(target, bytes, mode);
}

}  // namespace qm::dirs
