#include "lib/runtime/must_finish.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::runtime {

bool MustFinish::enter() {
  std::lock_guard lock(mutex_);
  if (draining_) return false;
  ++running_;
  return true;
}

void MustFinish::leave() {
  std::vector<std::move_only_function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) wake.swap(waiters_);
  }
  for (auto& w : wake) w();
}

std::size_t MustFinish::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

asio::awaitable<void> MustFinish::drained() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        // Resumed through its own executor, never inside leave()'s caller.
        auto resume = [handler = std::move(handler)]() mutable {
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
        };
        std::unique_lock lock(mutex_);
        draining_ = true;
        if (running_ != 0) {
          waiters_.emplace_back(std::move(resume));
          return;
        }
        lock.unlock();
        resume();
      },
      asio::use_awaitable);
}

MustFinish& must_finish() {
  // Never freed: a counted task may end on a pool or worker thread while
  // the process exits.
  static auto* tasks = new MustFinish();
  return *tasks;
}

}  // namespace qm::runtime
