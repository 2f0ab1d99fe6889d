/*
 * Makes a uniquely named folder in the system's temporary folder and gives platform-specific paths
 * for `keys.json` and `client_ids` below it. `env` gives the variable changes that point a child
 * at that folder. The destructor deletes the folder and everything in it. Small helpers convert
 * paths to and from UTF-8 and read or write whole files as raw bytes.
 */
#include "tests/support/temp_home.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qm::test {

namespace fs = std::filesystem;

TempHome::TempHome(std::string_view name) {
  // One generator per thread, seeded once, so threads that make homes at the same time do not
  // share its state.
  static thread_local std::mt19937 random{std::random_device{}()};
  // `create_directory` returns false for a name that already exists, so a taken name is skipped
  // rather than reused. Up to 100 six-character suffixes from 36 letters and digits are tried.
  for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
    std::string suffix = "-";
    for (int i = 0; i < 6; ++i) suffix += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    fs::path candidate = fs::temp_directory_path() / utf8_path(std::string(name) + suffix);
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) root_ = candidate;
  }
  if (root_.empty()) throw std::runtime_error("cannot make a temporary home folder");
}

// Going through `u8string` makes the bytes read as UTF-8 instead of the narrow system encoding.
fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

TempHome::~TempHome() {
  std::error_code ec;
  // Owner permissions are added first so that a folder a test made unwritable can still be
  // removed. The `error_code` overloads keep the destructor from throwing.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

#ifdef _WIN32
// The folders below the roaming application-data folder. The test Wine
// prefix takes that folder from QM_WINE_PROFILE (tests/windows).
fs::path TempHome::roaming() const { return root_ / "AppData" / "Roaming"; }
fs::path TempHome::keys_path() const { return roaming() / "Quenlow" / "tidewell" / "data" / "keys.json"; }
fs::path TempHome::client_ids_path() const { return roaming() / "Quenlow" / "tidewell" / "config" / "client_ids"; }

// The folder lookup fails while the roaming folder is missing.
EnvChanges TempHome::env() const {
  // The roaming folder is created here because it must exist before the child looks the folder up,
  // even if no file has been written yet.
  fs::create_directories(roaming());
  return {{"QM_WINE_PROFILE", utf8(root_)}, {"USERPROFILE", utf8(root_)}};
}
#else
fs::path TempHome::keys_path() const { return root_ / "data" / "tidewell" / "keys.json"; }
fs::path TempHome::client_ids_path() const { return root_ / "config" / "tidewell" / "client_ids"; }

EnvChanges TempHome::env() const {
  return {{"HOME", utf8(root_)}, {"XDG_DATA_HOME", utf8(root_ / "data")}, {"XDG_CONFIG_HOME", utf8(root_ / "config")}};
}
#endif

void TempHome::write_keys(const std::string& bytes) const { write_file(keys_path(), bytes); }
void TempHome::write_client_ids(const std::string& text) const { write_file(client_ids_path(), text); }

std::optional<std::string> TempHome::read_keys() const {
  // The existence check tells a missing file apart from an empty one, which `read_file` alone
  // would not.
  if (!fs::exists(keys_path())) return std::nullopt;
  return read_file(keys_path());
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes unchanged, with no newline translation on Windows.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The parent folders are created first, and `trunc` replaces any earlier content.
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

}  // namespace qm::test
