#include "lib/httpclient/client.hpp"

#include <boost/asio/this_coro.hpp>

#include "lib/httpclient/hop.hpp"
#include "lib/httpclient/transfer.hpp"

namespace qm::httpclient {

namespace asio = boost::asio;

Result<Client> Client::build() {
  if (auto init = global_init(); !init) return fail(init.error());
  return Client();
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  // A call abandoned while it was busy elsewhere (reading keys.json, say)
  // starts no transfer: the cancellation signal has already come and gone.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return failure(ErrorKind::Send, request.url, "the call was cancelled");
  }
  auto exchange = transfer(std::move(request));
  co_return co_await std::move(exchange);
}

}  // namespace qm::httpclient
