/*
 * Tests of qm::runtime::Event on a one-thread io_context: a wait ends true when notified before or
 * during it, false at its deadline or on cancellation, and a notify not consumed by a wait is kept
 * for the next one. Each wait runs as a coroutine on a strand and is observed through a future
 * with a 5 s limit, so a lost wakeup fails the test rather than hanging it.
 */
#include "lib/runtime/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qm::runtime::Event;

// An event loop on a thread of its own, as a worker runs one.
struct Loop {
  asio::io_context io{1};
  // The work guard keeps run() from returning while no coroutine is queued; the destructor drops
  // it, stops the loop and joins the thread.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

TEST(Event, WhatEndsAWait) {
  struct Case {
    const char* name;
    bool notify_before;
    bool notify_during;  // from another thread
    std::chrono::milliseconds limit;
    bool woken;
  };
  const Case cases[] = {
      {"notified before the wait", true, false, 10s, true},
      {"notified from another thread during it", false, true, 10s, true},
      {"its deadline", false, false, 20ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto strand = asio::make_strand(loop.io);
    auto event = Event::make(strand);
    if (c.notify_before) event->notify();
    std::promise<void> waiting;
    auto woken = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<bool> {
          // Signals that the coroutine is running, so the notifier thread below starts only after
          // the wait is under way.
          waiting.set_value();
          co_return co_await event->wait_for(c.limit);
        },
        asio::use_future);
    waiting.get_future().wait();
    std::thread notifier;
    if (c.notify_during)
      notifier = std::thread([&] {
        // The 20 ms sleep lets the wait begin before the notify in most runs; the 10 s limit keeps
        // this case from ending by deadline.
        std::this_thread::sleep_for(20ms);
        event->notify();
      });
    ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(woken.get(), c.woken);
    if (notifier.joinable()) notifier.join();
  }
}

// The waiting task's cancellation ends its wait unwoken; a notify that
// comes later is kept for the next wait.
TEST(Event, ACancelledWaitLeavesTheNextNotifyForTheNextWait) {
  Loop loop;
  auto strand = asio::make_strand(loop.io);
  auto event = Event::make(strand);
  asio::cancellation_signal stop;
  auto first = asio::co_spawn(strand, event->wait(), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  // The emit is posted to the strand the waiter runs on, so it is handled there after the queued
  // wait, not concurrently with it.
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  // No wait is pending now, so the notify must be stored for the second wait to return true.
  event->notify();
  auto second = asio::co_spawn(strand, event->wait(), asio::use_future);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

// A notify from another thread that races with the waiter checking its
// condition and starting the wait is never lost.
TEST(Event, ANotifyRacingTheStartOfAWaitIsNeverLost) {
  Loop loop;
  auto strand = asio::make_strand(loop.io);
  constexpr int ROUNDS = 2000;
  // Repeated many times to raise the chance that the notify lands between the waiter's check of
  // ready and the start of its wait.
  for (int round = 0; round < ROUNDS; ++round) {
    auto event = Event::make(strand);
    std::atomic<bool> ready = false;
    auto done = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          while (!ready.load()) co_await event->wait();
        },
        asio::use_future);
    std::thread notifier([&] {
      ready.store(true);
      event->notify();
    });
    notifier.join();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "round " << round;
  }
}

}  // namespace
