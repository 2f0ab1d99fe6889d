// A fake package registry (the fake forge) with a folder for its bodies,
// and a runtime to await the version commands' requests in the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/report/report.hpp"
#include "tests/support/fake_forge.hpp"
#include "tests/support/temp_home.hpp"

namespace qm::test {

inline constexpr std::string_view PACKAGE_PATH = "/api/packages/hollowkin/generic/quillmere";

class FakeRegistry {
 public:
  FakeRegistry();

  // "http://127.0.0.1:PORT/api/packages/hollowkin/generic/quillmere"
  std::string base_url() const;
  // The download URL of this platform's asset below base_url().
  std::string asset_url() const;
  std::string asset_path() const;

  // Writes a body file the routes can name with "body_file".
  void put_file(const std::string& name, const std::string& bytes) const;
  const std::filesystem::path& folder() const { return files_.root(); }

  FakeForge& fake() { return fake_; }

 private:
  TempHome files_;
  FakeForge fake_;
};

// The build instant moved by `seconds`, as an HTTP date ("Sun, 07 Jun 2026
// 23:32:02 GMT").
std::string http_date(std::int64_t seconds);

// Awaits `task` on the process's one runtime, built on first use.
Result<void> block_on(boost::asio::awaitable<Result<void>> task);

}  // namespace qm::test
