// The signed-in user of the forge.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/forgejo/client.hpp"
#include "lib/report/report.hpp"

namespace qm::core::user {

// GET /api/v1/user; the failure carries the client's text.
boost::asio::awaitable<Result<forgejo::User>> get_current(const forgejo::Client& api);

}  // namespace qm::core::user
