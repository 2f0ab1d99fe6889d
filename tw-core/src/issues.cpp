/*
 * Each request is built from moved owner and repo strings and then awaited; its result or error is
 * passed through unchanged.
 */
#include "tw-core/src/issues.hpp"

namespace qm::core::issues {

boost::asio::awaitable<Result<std::vector<forgejo::Issue>>> list_page(const forgejo::Client& api, std::string owner,
                                                                      std::string repo,
                                                                      forgejo::IssueStateFilter state) {
  // Owner and repo are taken by value, so they are moved into the request instead of being copied.
  auto request = api.issue_list(std::move(owner), std::move(repo), state);
  co_return co_await std::move(request);
}

boost::asio::awaitable<Result<forgejo::Issue>> get(const forgejo::Client& api, std::string owner, std::string repo,
                                                   std::int64_t index) {
  auto request = api.issue_get(std::move(owner), std::move(repo), index);
  co_return co_await std::move(request);
}

}  // namespace qm::core::issues
