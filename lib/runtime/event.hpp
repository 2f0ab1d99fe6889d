// A wake-up for one waiting task: notify(), from any thread, ends the wait in
// progress or, when none is in progress, the next one.
//
// To replace a timer set to time_point::max() and cancelled to wake its
// waiter: make the event where the timer was made, call notify() where the
// timer was cancelled, and co_await wait() (or wait_until) where it was
// awaited. Notifiers on other threads hold a weak_ptr and lock it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace qm::runtime {

class Event : public std::enable_shared_from_this<Event> {
 public:
  using Clock = std::chrono::steady_clock;

  // Waited on from `executor` alone (a strand, or a loop one thread runs).
  static std::shared_ptr<Event> make(boost::asio::any_io_executor executor);

  // Safe from any thread; a notify in flight keeps the event alive.
  void notify();

  // True when notified, false when `deadline` came first or the awaiting
  // task was cancelled (its cancellation state tells which). One waiter at
  // a time, on the event's executor.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);
  boost::asio::awaitable<bool> wait_for(Clock::duration limit);
  boost::asio::awaitable<bool> wait();

 private:
  explicit Event(boost::asio::any_io_executor executor);
  boost::asio::steady_timer timer_;
  bool notified_ = false;  // touched on the executor only
};

}  // namespace qm::runtime
