// A repository's issues: the first page of the list, and one issue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/forgejo/client.hpp"
#include "lib/report/report.hpp"

namespace qm::core::issues {

// The forge's first page at its default size, issues and pull requests alike.
boost::asio::awaitable<Result<std::vector<forgejo::Issue>>> list_page(const forgejo::Client& api, std::string owner,
                                                                      std::string repo,
                                                                      forgejo::IssueStateFilter state);

boost::asio::awaitable<Result<forgejo::Issue>> get(const forgejo::Client& api, std::string owner, std::string repo,
                                                   std::int64_t index);

}  // namespace qm::core::issues
