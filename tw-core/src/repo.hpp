// One repository of the forge.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "lib/forgejo/client.hpp"
#include "lib/report/report.hpp"

namespace qm::core::repo {

// GET /api/v1/repos/{owner}/{repo}; the failure carries the client's text.
boost::asio::awaitable<Result<forgejo::Repository>> get(const forgejo::Client& api, std::string owner,
                                                        std::string repo);

}  // namespace qm::core::repo
