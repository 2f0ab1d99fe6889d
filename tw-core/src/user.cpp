#include "tw-core/src/user.hpp"

namespace qm::core::user {

boost::asio::awaitable<Result<forgejo::User>> get_current(const forgejo::Client& api) {
  co_return co_await api.user_get_current();
}

}  // namespace qm::core::user
