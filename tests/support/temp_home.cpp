#include "tests/support/temp_home.hpp"
#include "tests/support/posix_compat.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::test {

namespace fs = std::filesystem;

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "qm-home-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
}

TempHome::~TempHome() {
  std::error_code ec;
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
  fs::create_directories(roaming());
  return {{"QM_WINE_PROFILE", root_.string()}, {"USERPROFILE", root_.string()}};
}
#else
fs::path TempHome::keys_path() const { return root_ / "data" / "tidewell" / "keys.json"; }
fs::path TempHome::client_ids_path() const { return root_ / "config" / "tidewell" / "client_ids"; }

EnvChanges TempHome::env() const {
  return {{"HOME", root_.string()},
          {"XDG_DATA_HOME", (root_ / "data").string()},
          {"XDG_CONFIG_HOME", (root_ / "config").string()}};
}
#endif

void TempHome::write_keys(const std::string& bytes) const { write_file(keys_path(), bytes); }
void TempHome::write_client_ids(const std::string& text) const { write_file(client_ids_path(), text); }

std::optional<std::string> TempHome::read_keys() const {
  if (!fs::exists(keys_path())) return std::nullopt;
  return read_file(keys_path());
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

}  // namespace qm::test
