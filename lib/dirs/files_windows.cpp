// The file operations on Windows, through the wide Win32 calls.
#include <windows.h>

#include <algorithm>

#include "lib/dirs/files.hpp"
#include "lib/dirs/files_backend.hpp"
#include "lib/sys/sys.hpp"
#include "lib/sys/windows.hpp"

namespace qm::dirs {

namespace fs = std::filesystem;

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
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (sys::is_not_found(code)) return std::optional<std::string>{};
    return fail(sys::error_text(sys::windows_error(code)));
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return fail(sys::last_error_text());
    if (n == 0) break;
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
      if (!sys::is_not_found(code)) return fail(sys::error_text(sys::windows_error(code)));
    }
  }
  QM_TRY(fs::path temp, detail::temporary_sibling(target));
  // Created exclusively, so two writers never share a temporary file.
  Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return fail(sys::last_error_text());
  auto discard = [&](DWORD code) -> Result<void> {
    DeleteFileW(temp.c_str());
    return fail(sys::error_text(sys::windows_error(code)));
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
  detail::remove_stale_temporaries(target);
  return {};
}

}  // namespace qm::dirs
