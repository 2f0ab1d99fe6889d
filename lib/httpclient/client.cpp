#include "lib/httpclient/client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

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
    co_return fail(Report(fmt::format("error sending request for url ({})", redact_url(request.url)),
                          {"the call was cancelled"}));
  }
  auto cancellation = std::make_shared<Cancellation>();
  auto initiate = [cancellation](auto handler, Request request) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancellation](asio::cancellation_type) { cancellation->cancel(); });
    }
    auto executor = asio::get_associated_executor(handler);
    // Shared between the transfer's thread and a thread that cannot start.
    auto shared = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
    auto deliver = [executor, shared](Result<Response> result) {
      asio::post(executor, [shared, result = std::move(result)]() mutable {
        std::move(**shared)(std::move(result));
      });
    };
    std::string url = request.url;
    try {
      // A thread of its own, not the blocking pool: a stalled forge must not
      // hold the threads that read standard input and keys.json.
      std::thread([cancellation, deliver, request = std::move(request)]() mutable {
        deliver(perform(std::move(request), *cancellation));
      }).detach();
    } catch (const std::system_error& e) {
      deliver(fail(Report(fmt::format("error sending request for url ({})", redact_url(url)), {e.what()})));
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      initiate, asio::use_awaitable, std::move(request));
}

}  // namespace qm::httpclient
