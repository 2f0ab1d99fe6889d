// Replacing the running executable on Windows: it is moved aside within its
// folder, and a later start deletes what was moved aside.
#include <windows.h>

#include <system_error>

#include <fmt/format.h>

#include "lib/selfreplace/selfreplace.hpp"
#include "lib/selfreplace/sibling.hpp"
#include "lib/sys/sys.hpp"
#include "lib/sys/windows.hpp"

namespace qm::selfreplace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ASIDE = "old";

}  // namespace

Result<fs::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(sys::last_error_text());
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
  if (ec) return fail(sys::error_text(ec));
  // Windows would move a folder aside as readily as a file: refuse it as
  // opening it for writing would be refused.
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(sys::last_error_text());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(sys::error_text(sys::windows_error(ERROR_ACCESS_DENIED)));
  QM_TRY(fs::path incoming, detail::unique_sibling(target, "new"));
  if (!CopyFileW(replacement.c_str(), incoming.c_str(), TRUE)) return fail(sys::last_error_text());
  auto aside_name = detail::unique_sibling(target, ASIDE);
  if (!aside_name) {
    DeleteFileW(incoming.c_str());
    return fail(std::move(aside_name.error()));
  }
  const fs::path& aside = *aside_name;
  if (!MoveFileExW(target.c_str(), aside.c_str(), 0)) {
    DWORD code = GetLastError();
    DeleteFileW(incoming.c_str());
    return fail(sys::error_text(sys::windows_error(code)));
  }
  if (!MoveFileExW(incoming.c_str(), target.c_str(), 0)) {
    DWORD code = GetLastError();
    MoveFileExW(aside.c_str(), target.c_str(), 0);
    DeleteFileW(incoming.c_str());
    return fail(sys::error_text(sys::windows_error(code)));
  }
  // Succeeds only when the old file is not running; startup() retries.
  DeleteFileW(aside.c_str());
  return {};
}

void startup() {
  auto exe = current_executable();
  if (!exe) return;
  std::string prefix = fmt::format(".{}.{}-", sys::utf8_of_path(exe->filename()), ASIDE);
  std::error_code ec;
  fs::directory_iterator it(exe->parent_path(), ec);
  // The non-throwing increment: a folder that fails mid-scan ends the scan.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (sys::utf8_of_path(it->path().filename()).starts_with(prefix)) DeleteFileW(it->path().c_str());
  }
}

}  // namespace qm::selfreplace
