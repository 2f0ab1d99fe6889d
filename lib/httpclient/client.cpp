#include "lib/httpclient/client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "lib/httpclient/transfer.hpp"
#include "lib/runtime/runtime.hpp"

namespace qm::httpclient {

namespace asio = boost::asio;

Result<Client> Client::build() {
  if (auto init = global_init(); !init) return fail(init.error());
  return Client();
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  auto cancellation = std::make_shared<Cancellation>();
  auto initiate = [cancellation](auto handler, Request request) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancellation](asio::cancellation_type) { cancellation->cancel(); });
    }
    auto executor = asio::get_associated_executor(handler);
    asio::post(runtime::Runtime::current().blocking(),
               [cancellation, executor, request = std::move(request),
                handler = std::move(handler)]() mutable {
                 Result<Response> result = perform(std::move(request), *cancellation);
                 asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                   std::move(handler)(std::move(result));
                 });
               });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      initiate, asio::use_awaitable, std::move(request));
}

}  // namespace qm::httpclient
