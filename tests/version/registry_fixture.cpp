/*
 * Gives the version tests a loopback package registry that serves body files from a temporary
 * folder, HTTP dates relative to the build instant, and a shared runtime for awaiting coroutines.
 * The URLs join the fake's loopback port with PACKAGE_PATH.
 */
#include "tests/version/registry_fixture.hpp"

#include <fmt/format.h>

#include "build_info.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/time/time.hpp"

namespace qm::test {

// files_ is declared before fake_, so the folder exists before the fake is handed its path.
FakeRegistry::FakeRegistry() : fake_(files_.root().string()) {}

std::string FakeRegistry::base_url() const { return fmt::format("http://127.0.0.1:{}{}", fake_.port(), PACKAGE_PATH); }

std::string FakeRegistry::asset_path() const { return fmt::format("{}/latest/quillmere-linux-x86_64", PACKAGE_PATH); }

std::string FakeRegistry::asset_url() const { return fmt::format("http://127.0.0.1:{}{}", fake_.port(), asset_path()); }

void FakeRegistry::put_file(const std::string& name, const std::string& bytes) const {
  write_file(files_.root() / name, bytes);
}

std::string http_date(std::int64_t seconds) {
  static constexpr const char* DAYS[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto t = time::parse_rfc3339(build::BUILD_TIMESTAMP).value().plus_seconds(seconds);
  auto d = t.calendar_date();
  // DAYS starts at Thursday because day 0 of the Unix epoch is one. The double modulo keeps
  // instants before 1970 in range: days -1 gives (-1 + 7) % 7 = 6, "Wed".
  std::int64_t days = t.unix_timestamp() / 86400;
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", DAYS[((days % 7) + 7) % 7], d.day, MONTHS[d.month - 1],
                     d.year, t.hour, t.minute, t.second);
}

Result<void> block_on(boost::asio::awaitable<Result<void>> task) {
  // Released and never deleted, so one runtime is built on the first call and serves every later
  // call.
  static runtime::Runtime* rt = runtime::Runtime::build().value().release();
  return rt->block_on(std::move(task));
}

}  // namespace qm::test
