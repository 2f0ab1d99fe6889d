/*
 * Dispatches the version subcommand to show, check or update.
 */
#include "src/version/command.hpp"

#include "src/version/banner.hpp"
#include "src/version/check.hpp"
#include "src/version/update.hpp"

namespace qm::version {

boost::asio::awaitable<Result<void>> run(Version version) {
  // No nested subcommand means show, the same as an explicit show.
  if (!version.command || std::holds_alternative<Version::Show>(*version.command)) {
    show();
    co_return Result<void>{};
  }
  if (std::holds_alternative<Version::Check>(*version.command)) {
    auto checked = check::run();
    co_return co_await std::move(checked);
  }
  // For a command that is neither show nor check, the arguments are moved into update.
  auto updated = update::run(std::get<UpdateArgs>(std::move(*version.command)));
  co_return co_await std::move(updated);
}

}  // namespace qm::version
