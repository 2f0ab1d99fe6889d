// The asynchronous HTTP client: each send is a transfer of its own on the
// runtime's blocking pool, so no worker waits on the network. Abandoning the
// awaiting coroutine (asio cancellation) stops the transfer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/httpclient/http.hpp"
#include "lib/report/report.hpp"

namespace qm::httpclient {

class Client {
 public:
  // Fails with "builder error" when libcurl cannot be set up.
  static Result<Client> build();

  // One exchange; no time limit, no connection kept after it. See perform().
  boost::asio::awaitable<Result<Response>> send(Request request) const;

 private:
  Client() = default;
};

}  // namespace qm::httpclient
