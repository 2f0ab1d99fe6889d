/*
 * Checks for a newer build. It names this platform's asset, builds its download URL under the
 * base, asks the registry for its freshness and prints one of three verdicts.
 */
#include "src/version/check.hpp"

#include <fmt/format.h>

#include "build_info.hpp"
#include "lib/url/redact.hpp"
#include "src/version/asset.hpp"
#include "src/version/banner.hpp"
#include "src/version/freshness.hpp"

namespace qm::version::check {

boost::asio::awaitable<Result<void>> run() {
  auto checked = run_with_base(build::UPDATE_BASE_URL);
  co_return co_await std::move(checked);
}

boost::asio::awaitable<Result<void>> run_with_base(std::string base) {
  // A platform without a published executable fails here, before any request, with the base in the
  // context and any password in it hidden.
  QM_CO_TRY(auto asset,
            with_context(asset_name(), fmt::format("no prebuilt binary published for the current platform at {}",
                                                   url::hide_password(base))));
  std::string url = build_download_url(base, asset);
  auto checked = fetch_remote_freshness(url);
  QM_CO_TRY(auto freshness, co_await std::move(checked));
  // A missing or unparsable remote date is reported as a printed line, not as a failure; only a
  // failed request or asset lookup makes the check fail.
  if (!freshness.remote) {
    print(fmt::format("Could not determine remote build date from {} (running: {}).\n", url::hide_password(url),
                      build::BUILD_TIMESTAMP));
  } else if (freshness.newer) {
    print(fmt::format("Newer build available: {} (running: {})\n", *freshness.remote, freshness.local));
    print("Run `quillmere version update` to install.\n");
  } else {
    print(fmt::format("Up to date (running: {}, remote: {}).\n", freshness.local, *freshness.remote));
  }
  co_return Result<void>{};
}

}  // namespace qm::version::check
