// The time limits of a connection (internal to the listener): one type for
// both HTTP versions, pushed back whenever the peer makes progress.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace qm::http {

// Armed, a deadline runs its action once when the limit passes without
// another arm() or a disarm(). Moving the limit later resets no timer, so
// arming again at every read or write costs next to nothing. Everything,
// the action included, runs on one executor that runs one handler at a
// time (the connection's); the action is never run after destruction.
class Deadline {
 public:
  using clock = std::chrono::steady_clock;

  Deadline(boost::asio::any_io_executor executor, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(clock::duration limit) { arm_at(clock::now() + limit); }
  void arm_at(clock::time_point at);
  void disarm();
  bool armed() const;
  // The last limit armed ran out (cleared by the next arm).
  bool expired() const;

  // Armed for as long as the guard lives.
  class Scope {
   public:
    Scope(Deadline& deadline, clock::duration limit) : deadline_(&deadline) { deadline.arm(limit); }
    ~Scope() {
      if (deadline_) deadline_->disarm();
    }
    Scope(Scope&& o) noexcept : deadline_(std::exchange(o.deadline_, nullptr)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;

   private:
    Deadline* deadline_;
  };
  [[nodiscard]] Scope scope(clock::duration limit) { return Scope(*this, limit); }

 private:
  struct State;
  static void wait(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// Writes all of `buffers` to `stream`, the limit counted from the last byte
// that went out rather than from the start: a slow reader keeps its
// connection, one that takes nothing for `limit` gets the deadline's action
// (which must end the write by closing or cancelling the stream).
template <class Stream, class Buffers>
boost::asio::awaitable<boost::system::error_code> write_with_progress(Stream& stream, Buffers buffers,
                                                                      Deadline& deadline,
                                                                      Deadline::clock::duration limit) {
  auto guard = deadline.scope(limit);
  std::size_t sent = 0;
  auto rearm = [&deadline, limit, &sent](const boost::system::error_code& ec, std::size_t n) -> std::size_t {
    if (ec) return 0;
    if (n > sent) {
      sent = n;
      deadline.arm(limit);
    }
    return 64 * 1024;
  };
  auto [ec, n] =
      co_await boost::asio::async_write(stream, buffers, rearm, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

}  // namespace qm::http
