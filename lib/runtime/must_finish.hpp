// Tasks that must run to their end even when the process is ending (a
// token refresh whose answer only a saved file keeps, say): each is counted
// from its spawn to its end, and the process waits for the count to fall to
// zero before it exits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/system/system_error.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/runtime/runtime.hpp"

namespace qm::runtime {

// Spawns tasks that run to their end and are counted; drained() completes
// when none is left.
class MustFinish {
 public:
  MustFinish() = default;
  MustFinish(const MustFinish&) = delete;
  MustFinish& operator=(const MustFinish&) = delete;

  // Runs `task` on `executor` to its end, whatever becomes of the awaiting
  // coroutine (whose cancellation it never sees), and counts it until then.
  // Once drained() has been called nothing new starts: the awaiting
  // coroutine gets operation_aborted (thrown, as by any cancelled wait),
  // since the process would end before the task does.
  // Not a coroutine itself (see spawn_blocking): build the awaitable in a
  // statement of its own.
  template <class T>
  asio::awaitable<T> spawn(asio::any_io_executor executor, asio::awaitable<T> task) {
    if (!enter()) return refused<T>();
    return asio::co_spawn(std::move(executor), counted(std::move(task), Count(this)), to_the_end());
  }

  // Completes when no counted task is left, at once when none is. From the
  // call on, spawn() starts nothing. Not cancellable.
  asio::awaitable<void> drained();

  // Tasks spawned and not yet ended.
  std::size_t running() const;

 private:
  // Holds one place in the count for as long as it lives.
  class Count {
   public:
    explicit Count(MustFinish* owner) : owner_(owner) {}
    Count(Count&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Count& operator=(Count&&) = delete;
    ~Count() {
      if (owner_ != nullptr) owner_->leave();
    }

   private:
    MustFinish* owner_;
  };

  template <class T>
  static asio::awaitable<T> counted(asio::awaitable<T> task, Count count) {
    (void)count;
    co_return co_await std::move(task);
  }
  template <class T>
  static asio::awaitable<T> refused() {
    co_await asio::this_coro::executor;  // makes this a coroutine
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  bool enter();
  void leave();

  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  bool draining_ = false;
  std::vector<std::move_only_function<void()>> waiters_;
};

// The process's own: what the program waits for before it exits.
MustFinish& must_finish();

}  // namespace qm::runtime
