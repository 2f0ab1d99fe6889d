/*
 * Builds a single-waiter wake-up on a steady_timer. notify() sets a flag and cancels the timer on
 * the event's executor. wait_until() consumes the flag, so a notify that comes before any wait
 * makes the next wait return true at once.
 */
#include "lib/runtime/event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace qm::runtime {

namespace asio = boost::asio;

Event::Event(asio::any_io_executor executor) : timer_(std::move(executor)) {}

std::shared_ptr<Event> Event::make(asio::any_io_executor executor) {
  // Plain new, since the constructor is private and make_shared cannot reach it.
  return std::shared_ptr<Event>(new Event(std::move(executor)));
}

void Event::notify() {
  // On the executor already (the waiter's own strand), this runs at once.
  asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
    self->notified_ = true;
    self->timer_.cancel();
  });
}

asio::awaitable<bool> Event::wait_until(Clock::time_point deadline) {
  // Clearing the flag lets each notify satisfy exactly one wait.
  if (std::exchange(notified_, false)) co_return true;
  timer_.expires_at(deadline);
  (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer ends on the deadline, on notify's cancel, or on outside cancellation; only the flag
  // marks a notify.
  co_return std::exchange(notified_, false);
}

asio::awaitable<bool> Event::wait_for(Clock::duration limit) {
  // Stops now() + limit from overflowing: a limit of duration::max() waits until
  // time_point::max().
  return wait_until(limit >= Clock::time_point::max() - Clock::now() ? Clock::time_point::max() : Clock::now() + limit);
}

asio::awaitable<bool> Event::wait() { return wait_until(Clock::time_point::max()); }

}  // namespace qm::runtime
