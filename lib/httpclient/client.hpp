// The asynchronous HTTP client. On Linux each send is a transfer that waits
// on the network without holding a thread, on the calling coroutine's event
// loop, whose connections to a server stay open for its next sends. On
// Windows each exchange of a send waits on a thread of the client's own, so
// that neither the runtime's workers nor its blocking pool wait on the
// network. Abandoning the awaiting coroutine (asio cancellation) stops the
// transfer at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/httpclient/http.hpp"
#include "lib/report/report.hpp"

namespace qm::httpclient {

class Client {
 public:
  // Fails with "builder error" when the HTTP library cannot be set up.
  static Result<Client> build();

  // One exchange, redirects included; no time limit. Failures are those of
  // ErrorKind (http.hpp).
  boost::asio::awaitable<Result<Response>> send(Request request) const;

 private:
  Client() = default;
};

}  // namespace qm::httpclient
