// The `version` subcommand: `show`, or the dispatch to `check` and `update`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/report/report.hpp"
#include "src/cli.hpp"

namespace qm::version {

// `show` when no nested subcommand was given, else `check` or `update`.
boost::asio::awaitable<Result<void>> run(Version version);

}  // namespace qm::version
