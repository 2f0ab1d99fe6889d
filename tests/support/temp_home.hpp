// A temporary home folder with the tw client's data and config folders, so
// that no test touches the machine's real home.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/process.hpp"

namespace qm::test {

// The variable that names the user's home folder.
#ifdef _WIN32
inline constexpr const char* HOME_VARIABLE = "USERPROFILE";
#else
inline constexpr const char* HOME_VARIABLE = "HOME";
#endif

class TempHome {
 public:
  // A new folder in the system's temporary folder, named `name` and a
  // random suffix (a name beyond ASCII makes a user called so).
  explicit TempHome(std::string_view name = "qm-home");
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path keys_path() const;        // data folder / keys.json
  std::filesystem::path client_ids_path() const;  // config folder / client_ids
  // HOME, XDG_DATA_HOME and XDG_CONFIG_HOME pointing below root(); on
  // Windows the profile folder (USERPROFILE and the test prefix's roaming
  // folder).
  EnvChanges env() const;

  void write_keys(const std::string& bytes) const;
  void write_client_ids(const std::string& text) const;
  // The bytes of keys.json, or nothing when it does not exist.
  std::optional<std::string> read_keys() const;

 private:
#ifdef _WIN32
  std::filesystem::path roaming() const;
#endif
  std::filesystem::path root_;
};

// A path as UTF-8 text and back, on every system.
std::string utf8(const std::filesystem::path& path);
std::filesystem::path utf8_path(std::string_view text);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qm::test
