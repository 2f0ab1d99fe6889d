// `version check`: whether the registry holds a newer build.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/report/report.hpp"

namespace qm::version::check {

// Against the package base URL fixed at build time.
boost::asio::awaitable<Result<void>> run();

// Against `base`; what run() does with the built-in base.
boost::asio::awaitable<Result<void>> run_with_base(std::string base);

}  // namespace qm::version::check
