#include "tw-client/src/keys.hpp"

#include <cerrno>
#include <cstdio>

#include "lib/dirs/file_lock.hpp"
#include "lib/dirs/files.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/sys/sys.hpp"
#include "tw-client/src/folders.hpp"
#include "tw-client/src/url_resolve.hpp"

namespace qm::tw {

namespace {

constexpr std::string_view no_data_dir = "Could not find data directory";

std::optional<std::filesystem::path> data_dir() {
  auto dirs = project_dirs();
  if (!dirs) return std::nullopt;
  return dirs->data_dir;
}

Result<void> write_keys_file(const std::filesystem::path& path, std::string_view bytes) {
  QM_TRY_VOID(dirs::create_dir_all(path.parent_path()));
  return dirs::replace_file(path, bytes);
}

}  // namespace

Result<KeyInfo> KeyInfo::load_from(const std::filesystem::path& path) {
  QM_TRY(auto bytes, dirs::read_file(path, MAX_STORE_BYTES));
  if (!bytes) {
    // One write, so the line never mixes with a log line.
    std::fputs("keys file not found, creating\n", stderr);
    // The Windows C runtime buffers standard error when it is a pipe.
    std::fflush(stderr);
    return KeyInfo{};
  }
  return read_store(*bytes);
}

Result<void> KeyInfo::save_to(const std::filesystem::path& path) const {
  return write_keys_file(path, write_store(*this));
}

Result<std::filesystem::path> KeyInfo::file() {
  auto dir = data_dir();
  if (!dir) return fail(std::string(no_data_dir));
  return *dir / "keys.json";
}

Result<std::optional<LoginInfo>> KeyInfo::stored_login(const std::filesystem::path& path, std::string_view host) {
  QM_TRY(auto bytes, dirs::read_file(path, MAX_STORE_BYTES));
  if (!bytes) return std::optional<LoginInfo>{};
  QM_TRY(auto store, read_store(*bytes));
  auto found = store.hosts.find(host);
  if (found == store.hosts.end()) return std::optional<LoginInfo>{};
  return std::optional<LoginInfo>(std::move(found->second));
}

Result<void> KeyInfo::save_login_to(const std::filesystem::path& path, std::string_view host, const LoginInfo& login) {
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  QM_TRY(auto lock, dirs::FileLock::acquire(lock_path, STORE_LOCK_PATIENCE));
  QM_TRY(auto bytes, dirs::read_file(path, MAX_STORE_BYTES));
  // Removed since this call read it: the user signed out; this program
  // never creates keys.json.
  if (!bytes) return fail(sys::errno_text(ENOENT));
  QM_TRY(auto store, read_store(*bytes));
  store.hosts.insert_or_assign(std::string(host), login);
  return dirs::replace_file(path, write_store(store));
}

boost::asio::awaitable<Result<KeyInfo>> KeyInfo::load() {
  auto dir = data_dir();
  if (!dir) co_return fail(std::string(no_data_dir));
  auto read = runtime::spawn_blocking([path = *dir / "keys.json"] { return load_from(path); });
  co_return co_await std::move(read);
}

boost::asio::awaitable<Result<void>> KeyInfo::save() const {
  std::string bytes = write_store(*this);
  auto dir = data_dir();
  if (!dir) co_return fail(std::string(no_data_dir));
  // The work owns its bytes, so an abandoned call cannot cut the rewrite
  // short: it runs to the rename on the blocking pool.
  auto write = runtime::spawn_blocking(
      [bytes = std::move(bytes), path = *dir / "keys.json"] { return write_keys_file(path, bytes); });
  co_return co_await std::move(write);
}

const LoginInfo* KeyInfo::get_login(const url::Url& url) const {
  auto found = hosts.find(host_name(url));
  return found == hosts.end() ? nullptr : &found->second;
}

LoginInfo* KeyInfo::get_login(const url::Url& url) {
  auto found = hosts.find(host_name(url));
  return found == hosts.end() ? nullptr : &found->second;
}

}  // namespace qm::tw
