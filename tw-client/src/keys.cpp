#include "tw-client/src/keys.hpp"

#include <cstdio>

#include "lib/dirs/files.hpp"
#include "lib/runtime/runtime.hpp"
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
  QM_TRY(auto bytes, dirs::read_file(path));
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
