#include "lib/runtime/runtime.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include <bit>
#else
#include <sched.h>
#endif

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <new>
#include <stdexcept>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
using qm::Result;
using qm::runtime::Runtime;

std::unique_ptr<Runtime> build() {
  auto rt = Runtime::build();
  if (!rt) throw std::runtime_error(rt.error().render());
  return std::move(*rt);
}

// A runtime starts with one worker and one blocking thread; all its workers,
// one per processor the process may run on (not per processor of the
// machine), run once asked for.
TEST(Runtime, WorkersFollowTheAffinityMask) {
#ifdef _WIN32
  DWORD_PTR saved = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &saved, &system));
  DWORD_PTR one = saved & (~saved + 1);  // the lowest processor allowed
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), one));
  auto narrow = build();
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), saved));
  EXPECT_EQ(narrow->worker_limit(), 1u);
  narrow->shutdown();

  auto wide = build();
  std::size_t allowed = std::popcount(static_cast<std::uint64_t>(saved));
#else
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto narrow = build();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(narrow->worker_limit(), 1u);
  narrow->shutdown();

  auto wide = build();
  std::size_t allowed = CPU_COUNT(&saved);
#endif
  EXPECT_EQ(wide->worker_limit(), allowed);
  EXPECT_EQ(wide->worker_count(), 1u);
  EXPECT_EQ(wide->blocking().thread_count(), 1u);
  ASSERT_TRUE(wide->start_all_workers());
  EXPECT_EQ(wide->worker_count(), allowed);
  ASSERT_TRUE(wide->start_all_workers());
  EXPECT_EQ(wide->worker_count(), allowed);
}

TEST(Runtime, BlockOnGivesTheMainBodysResult) {
  auto rt = build();
  EXPECT_TRUE(rt->block_on([]() -> asio::awaitable<Result<void>> { co_return Result<void>{}; }()));
  auto failed = rt->block_on([]() -> asio::awaitable<Result<void>> { co_return qm::fail("no luck"); }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no luck");
}

// Two blocking tasks that need each other finish only when the pool runs
// them at once; the awaiting coroutines come back to the workers.
TEST(Runtime, BlockingPoolRunsTasksSideBySide) {
  auto rt = build();
  auto result = rt->block_on([]() -> asio::awaitable<Result<void>> {
    auto main_thread = std::this_thread::get_id();
    std::promise<void> ping;
    std::shared_future<void> pinged = ping.get_future().share();
    auto waiter = qm::runtime::spawn_blocking([pinged] {
      pinged.wait();
      return std::this_thread::get_id();
    });
    auto first = asio::co_spawn(co_await asio::this_coro::executor, std::move(waiter), asio::use_awaitable);
    auto pinger = qm::runtime::spawn_blocking([&ping] {
      ping.set_value();
      return std::this_thread::get_id();
    });
    auto pinger_thread = co_await std::move(pinger);
    auto waiter_thread = co_await std::move(first);
    if (pinger_thread == main_thread || waiter_thread == main_thread) co_return qm::fail("ran on the caller");
    co_return Result<void>{};
  }());
  EXPECT_TRUE(result) << (result ? "" : result.error().render());
}

// Past its limit the pool makes no more threads: the tasks wait their turn
// and none is lost.
TEST(Runtime, BlockingPoolQueuesPastItsLimit) {
  auto pool = std::make_unique<qm::runtime::BlockingPool>(2);
  ASSERT_TRUE(pool->start());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> done[3];
  for (auto& d : done) {
    pool->post([released, &d] {
      released.wait();
      d.set_value();
    });
  }
  EXPECT_EQ(pool->thread_count(), 2u);
  // A pool that goes away still runs what it was given, to the last task.
  pool.reset();
  release.set_value();
  for (auto& d : done) EXPECT_EQ(d.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Cancelling the awaiting coroutine resumes it at once, while its work is
// still blocked; the work then runs to its end on the pool, unaware.
TEST(Runtime, CancellingABlockingWaitLeavesTheWorkToFinish) {
  auto rt = build();
  std::promise<void> started, release, finished;
  std::shared_future<void> released = release.get_future().share();
  auto strand = asio::make_strand(rt->io());
  asio::cancellation_signal signal;  // emitted on the coroutine's strand, as sessions do
  std::promise<std::string> outcome;
  asio::co_spawn(
      strand,
      [&started, released, &finished]() -> asio::awaitable<std::string> {
        auto work = qm::runtime::spawn_blocking([&started, released, &finished] {
          started.set_value();
          released.wait();
          finished.set_value();
          return 7;
        });
        try {
          co_await std::move(work);
          co_return "resumed with the result";
        } catch (const boost::system::system_error& e) {
          co_return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        }
      },
      asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr e, std::string text) {
        outcome.set_value(e ? "threw" : text);
      }));
  started.get_future().wait();
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::all); });
  EXPECT_EQ(outcome.get_future().get(), "aborted");
  release.set_value();
  finished.get_future().wait();
}

// Each worker runs a context of its own on one thread: the executors handed
// out in turn cover every worker once per round, the same thread each time,
// and a blocking call resumes its coroutine on the worker it left.
TEST(Runtime, EachWorkerRunsItsOwnContextOnOneThread) {
  auto rt = build();
  ASSERT_TRUE(rt->start_all_workers());
  const std::size_t n = rt->worker_count();
  std::vector<std::future<std::pair<std::thread::id, std::thread::id>>> runs;
  for (std::size_t i = 0; i < 3 * n; ++i) {
    runs.push_back(asio::co_spawn(
        rt->next_executor(),
        []() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
          auto before = std::this_thread::get_id();
          auto work = qm::runtime::spawn_blocking([] { return std::this_thread::get_id(); });
          auto pool_thread = co_await std::move(work);
          if (pool_thread == before) co_return std::pair{before, std::thread::id{}};
          co_return std::pair{before, std::this_thread::get_id()};
        },
        asio::use_future));
  }
  std::vector<std::thread::id> threads;
  for (auto& run : runs) {
    auto [before, after] = run.get();
    EXPECT_EQ(before, after) << "resumed on another thread, or the work ran on the worker";
    threads.push_back(before);
  }
  std::set<std::thread::id> distinct(threads.begin(), threads.end());
  EXPECT_EQ(distinct.size(), n);
  for (std::size_t i = n; i < threads.size(); ++i) EXPECT_EQ(threads[i], threads[i % n]) << "turn " << i;
}

// What a blocking task throws stays off its pool thread: a call that gives
// a Result fails with "background task failed", any other call rethrows it;
// the pool goes on serving.
TEST(Runtime, AThrowingBlockingTaskFailsItsCallOnly) {
  auto rt = build();
  auto outcome = rt->block_on([]() -> asio::awaitable<Result<void>> {
    auto failing = qm::runtime::spawn_blocking([]() -> Result<int> { throw std::bad_alloc(); });
    auto failed = co_await std::move(failing);
    EXPECT_EQ(failed ? "" : failed.error().message(), "background task failed");

    auto throwing = qm::runtime::spawn_blocking([]() -> int { throw std::runtime_error("plain"); });
    std::string rethrown;
    try {
      (void)co_await std::move(throwing);
    } catch (const std::runtime_error& e) {
      rethrown = e.what();
    }
    EXPECT_EQ(rethrown, "plain");

    auto after = qm::runtime::spawn_blocking([] { return Result<int>(7); });
    auto seven = co_await std::move(after);
    EXPECT_EQ(seven.value_or(0), 7);
    co_return Result<void>{};
  }());
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().render());
}

// A blocking call finds its pool through the context it runs on: another
// runtime built and destroyed meanwhile is never reached, and a context no
// runtime set up gets a pool of its own.
TEST(Runtime, BlockingCallsFindThePoolOfTheirOwnContext) {
  auto kept = build();
  build().reset();  // the later runtime, gone before the call
  auto on_kept = kept->block_on([]() -> asio::awaitable<Result<void>> {
    auto work = qm::runtime::spawn_blocking([] { return 41 + 1; });
    if (co_await std::move(work) != 42) co_return qm::fail("wrong result");
    co_return Result<void>{};
  }());
  EXPECT_TRUE(on_kept) << (on_kept ? "" : on_kept.error().render());

  // Leaked: nothing owns it for the pool, which may still be handing the
  // result over when run() returns.
  static auto* plain_context = new asio::io_context();
  auto& plain = *plain_context;
  auto done = asio::co_spawn(
      plain,
      []() -> asio::awaitable<std::thread::id> {
        auto work = qm::runtime::spawn_blocking([] { return std::this_thread::get_id(); });
        co_return co_await std::move(work);
      },
      asio::use_future);
  plain.restart();  // a repeated run finds it stopped
  plain.run();
  EXPECT_NE(done.get(), std::this_thread::get_id());
}

// A blocking call that ends while its runtime is torn down hands its result
// to no loop: the race shows as a sanitizer report or a crash, so the
// teardown and the end of the call are made to meet many times.
TEST(Runtime, ABlockingCallEndingDuringTeardownTouchesNoLoop) {
  for (int round = 0; round < 40; ++round) {
    auto rt = build();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    auto started_future = started->get_future();
    asio::co_spawn(
        asio::make_strand(rt->executor()),
        [released, started]() -> asio::awaitable<void> {
          auto call = qm::runtime::spawn_blocking([released, started] {
            started->set_value();
            released.wait();
            return 0;
          });
          co_await std::move(call);
        },
        asio::detached);
    started_future.wait();
    std::thread releaser([release] { release->set_value(); });
    rt.reset();
    releaser.join();
  }
}

// A read of standard input may never return: neither shutting down nor the
// teardown that follows may wait for it.
TEST(Runtime, ShutdownAbandonsAStuckBlockingTask) {
  auto rt = build();
  // Never fulfilled: a released task would resume on the runtime after it is gone.
  static auto* never = new std::promise<void>();
  static std::shared_future<void> never_released = never->get_future().share();
  std::shared_future<void> released = never_released;
  std::promise<void> started;
  auto started_future = started.get_future();
  asio::co_spawn(
      rt->executor(),
      [released, &started]() -> asio::awaitable<void> {
        auto stuck = qm::runtime::spawn_blocking([released, &started] {
          started.set_value();
          released.wait();
          return 0;
        });
        co_await std::move(stuck);
      },
      asio::detached);
  started_future.wait();
  rt->shutdown();  // returns although the task still blocks
}

}  // namespace
