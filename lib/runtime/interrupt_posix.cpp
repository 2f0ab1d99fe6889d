#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "lib/runtime/interrupt.hpp"

namespace qm::runtime {

namespace asio = boost::asio;

asio::awaitable<void> interrupted() {
  boost::system::error_code ec;
  asio::signal_set signals(co_await asio::this_coro::executor);
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (!ec) co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  // Leaving the scope gives the signals back to the system's default.
}

}  // namespace qm::runtime
