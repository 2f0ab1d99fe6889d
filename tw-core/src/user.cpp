/*
 * Fetches the signed-in user by awaiting the forge client's request.
 */
#include "tw-core/src/user.hpp"

namespace qm::core::user {

boost::asio::awaitable<Result<forgejo::User>> get_current(const forgejo::Client& api) {
  auto request = api.user_get_current();
  co_return co_await std::move(request);
}

}  // namespace qm::core::user
