// The `version` subcommand and its nested `show`, `check` and `update`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/report/report.hpp"
#include "src/cli.hpp"

namespace qm::version {

// "quillmere " and the banner, with its line break.
std::string banner_line();

// `show` when no nested subcommand was given.
boost::asio::awaitable<Result<void>> run(Version version);

}  // namespace qm::version
