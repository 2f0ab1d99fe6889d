/*
 * Handles the version subcommand. With no nested command, or with show, it writes the banner line
 * straight to descriptor 1. check fails as not yet available, and every other nested command fails
 * with update's not-available message.
 */
#include "src/version/version.hpp"

#include <fmt/format.h>

#include "build_info.hpp"
#include "lib/log/log.hpp"

namespace qm::version {

std::string banner_line() { return fmt::format("quillmere {}\n", build::VERSION_BANNER); }

boost::asio::awaitable<Result<void>> run(Version version) {
  if (!version.command || std::holds_alternative<Version::Show>(*version.command)) {
    log::write_all(1, banner_line());
    co_return Result<void>{};
  }
  if (std::holds_alternative<Version::Check>(*version.command)) {
    co_return fail("`version check` is not available in this build yet");
  }
  co_return fail("`version update` is not available in this build yet");
}

}  // namespace qm::version
