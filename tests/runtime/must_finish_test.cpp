/*
 * Checks that a task handed to MustFinish keeps running after the coroutine awaiting it is
 * cancelled, and that drained() resumes only once that task has ended. After draining, the same
 * object refuses new work: the awaiting side gets operation_aborted and the work never starts. The
 * test steps through the stages with promises and a timer that only the test releases, so each
 * check sees a known state.
 */
#include "lib/runtime/must_finish.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

namespace {

namespace asio = boost::asio;
using qm::runtime::MustFinish;
using qm::runtime::Runtime;

// A task whose caller was cancelled still runs to its end, and drained()
// completes only then; after it nothing new starts.
TEST(MustFinish, DrainedWaitsForTasksWhoseCallersWentAndThenRefusesNewOnes) {
  std::unique_ptr<Runtime> rt = std::move(Runtime::build().value());
  MustFinish tasks;
  // With an expiry of time_point::max the timer never fires on its own, so the work ends only when
  // the test calls gate.cancel().
  asio::steady_timer gate(rt->io(), asio::steady_timer::time_point::max());
  std::atomic<bool> ended{false};
  auto work = [&]() -> asio::awaitable<int> {
    boost::system::error_code ec;
    // redirect_error turns the cancellation into a value in ec rather than an exception, so the
    // work still sets ended and returns 7.
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ended = true;
    co_return 7;
  };
  asio::cancellation_signal cancel;
  std::promise<void> spawned, caller_done;
  asio::co_spawn(
      rt->io(),
      [&]() -> asio::awaitable<void> {
        auto job = work();
        auto task = tasks.spawn(co_await asio::this_coro::executor, std::move(job));
        spawned.set_value();
        (void)co_await std::move(task);
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { caller_done.set_value(); }));
  // spawn() runs on the io thread, so running() is read only after the coroutine signals that the
  // task is registered.
  spawned.get_future().wait();
  EXPECT_EQ(tasks.running(), 1u);
  // Cancelling the caller must not touch the task: running() still counts it until the gate opens.
  asio::post(rt->io(), [&] { cancel.emit(asio::cancellation_type::all); });

  // drained() starts waiting while the work is still held at the gate; if it completed early,
  // ended would still be false and the check fails.
  auto drained = asio::co_spawn(
      rt->io(),
      [&]() -> asio::awaitable<bool> {
        auto waiting = tasks.drained();
        co_await std::move(waiting);
        co_return ended.load();
      },
      asio::use_future);
  asio::post(rt->io(), [&] { gate.cancel(); });
  EXPECT_TRUE(drained.get()) << "drained before the task ended";
  // The cancelled caller still completes, and by then the task has left the running count.
  caller_done.get_future().wait();
  EXPECT_EQ(tasks.running(), 0u);

  std::atomic<bool> started{false};
  auto other = [&]() -> asio::awaitable<int> {
    started = true;
    co_return 1;
  };
  // The refusal is read where it is thrown: handed through a future, the
  // exception's shared count is one ThreadSanitizer cannot see.
  auto late = asio::co_spawn(
      rt->io(),
      [&]() -> asio::awaitable<boost::system::error_code> {
        auto job = other();
        // This spawn comes after drained(), so awaiting it throws system_error carrying
        // operation_aborted, and other() never runs.
        auto task = tasks.spawn(co_await asio::this_coro::executor, std::move(job));
        try {
          (void)co_await std::move(task);
        } catch (const boost::system::system_error& e) {
          co_return e.code();
        }
        co_return boost::system::error_code{};
      },
      asio::use_future);
  EXPECT_EQ(late.get(), asio::error::operation_aborted) << "a task started after drained()";
  EXPECT_FALSE(started);
  // Draining again finds nothing to wait for.
  auto again = asio::co_spawn(rt->io(), tasks.drained(), asio::use_future);
  // With nothing running, this second drain completes, so get() returns.
  again.get();
  rt->shutdown();
}

}  // namespace
