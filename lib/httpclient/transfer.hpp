// One HTTP exchange, redirects included, over the backend's hops.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/httpclient/http.hpp"
#include "lib/report/report.hpp"

namespace qm::httpclient {

// Sends `request` and reads the whole answer, on the awaiting coroutine's
// executor. Follows up to 10 redirects, dropping credentials when one leads
// to another scheme, host or port. Failures are those of ErrorKind, for the
// URL of the hop that failed. Cancelling the coroutine stops it at once.
boost::asio::awaitable<Result<Response>> transfer(Request request);

}  // namespace qm::httpclient
