// A cancellation token shared between tasks: cancelled once, from any
// thread; every task waiting on it wakes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace qm::runtime {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Calls `f` once when the token is cancelled (at once, on this thread,
  // when it already is). Dropping the registration unregisters; `f` may
  // still be running on another thread at that moment, so it must hold
  // what it touches.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class CancellationToken;
    struct State;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> f) const;

  // Completes when the token is cancelled; honours asio cancellation of the
  // awaiting task.
  boost::asio::awaitable<void> cancelled() const;

 private:
  std::shared_ptr<Registration::State> state_;
};

}  // namespace qm::runtime
