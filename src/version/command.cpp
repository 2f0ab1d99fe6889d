#include "src/version/command.hpp"

#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/time/time.hpp"
#include "src/version/check.hpp"
#include "src/version/registry.hpp"
#include "src/version/update.hpp"

namespace qm::version {

Result<std::string_view> asset_name() {
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
  return std::string_view("quillmere-windows-x86_64.exe");
#elif defined(__linux__) && defined(__x86_64__)
  return std::string_view("quillmere-linux-x86_64");
#else
  return fail("no executable is published for this operating system and processor");
#endif
}

std::string build_download_url(std::string_view base, std::string_view asset) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/latest/{}", base, asset);
}

std::optional<bool> compare_build_dates(std::string_view last_modified, std::string_view build_timestamp) {
  auto remote = time::parse_rfc2822(last_modified);
  if (!remote) return std::nullopt;
  auto local = time::parse_rfc3339(build_timestamp);
  if (!local) return std::nullopt;
  return *remote > *local;
}

boost::asio::awaitable<Result<Freshness>> fetch_remote_freshness(std::string url, std::string local) {
  auto sent = fetch("HEAD", url);
  QM_CO_TRY(auto response, co_await std::move(sent));
  Freshness freshness{.remote = std::nullopt, .local = std::move(local)};
  if (response.status < 200 || response.status > 299) co_return freshness;
  auto last_modified = header_text(response, "last-modified");
  if (!last_modified) co_return freshness;
  if (auto newer = compare_build_dates(*last_modified, freshness.local)) {
    freshness.remote = std::string(*last_modified);
    freshness.newer = *newer;
  }
  co_return freshness;
}

void print(std::string_view line) {  // TEMP until log::write_all lands
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string banner_line() { return fmt::format("quillmere {}\n", build::VERSION_BANNER); }

void show() { print(banner_line()); }

boost::asio::awaitable<Result<void>> run(Version version) {
  if (!version.command || std::holds_alternative<Version::Show>(*version.command)) {
    show();
    co_return Result<void>{};
  }
  if (std::holds_alternative<Version::Check>(*version.command)) {
    auto checked = check::run();
    co_return co_await std::move(checked);
  }
  auto updated = update::run(std::get<UpdateArgs>(std::move(*version.command)));
  co_return co_await std::move(updated);
}

}  // namespace qm::version
