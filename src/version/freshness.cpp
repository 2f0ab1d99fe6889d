/*
 * Compares the registry's Last-Modified date with the build timestamp, using a HEAD request so
 * that nothing is downloaded.
 */
#include "src/version/freshness.hpp"

#include "lib/time/time.hpp"
#include "src/version/registry.hpp"

namespace qm::version {

std::optional<bool> compare_build_dates(std::string_view last_modified, std::string_view build_timestamp) {
  auto remote = time::parse_rfc2822(last_modified);
  if (!remote) return std::nullopt;
  auto local = time::parse_rfc3339(build_timestamp);
  if (!local) return std::nullopt;
  // The test is strictly later, so equal dates count as not newer.
  return *remote > *local;
}

boost::asio::awaitable<Result<Freshness>> fetch_remote_freshness(std::string url, std::string local) {
  auto sent = fetch("HEAD", url);
  QM_CO_TRY(auto response, co_await std::move(sent));
  Freshness freshness{.remote = std::nullopt, .local = std::move(local)};
  // A non-2xx status or a missing header gives a result with no remote date rather than a failure.
  if (response.status < 200 || response.status > 299) co_return freshness;
  auto last_modified = header_text(response, "last-modified");
  if (!last_modified) co_return freshness;
  if (auto newer = compare_build_dates(*last_modified, freshness.local)) {
    // remote is set only when both dates parsed, which is what makes newer meaningful.
    freshness.remote = std::string(*last_modified);
    freshness.newer = *newer;
  }
  co_return freshness;
}

}  // namespace qm::version
