/*
 * Fetches one repository by moving owner and name into the client's request and awaiting its
 * result.
 */
#include "tw-core/src/repo.hpp"

namespace qm::core::repo {

boost::asio::awaitable<Result<forgejo::Repository>> get(const forgejo::Client& api, std::string owner,
                                                        std::string repo) {
  auto request = api.repo_get(std::move(owner), std::move(repo));
  co_return co_await std::move(request);
}

}  // namespace qm::core::repo
