// The client on the event loop (Linux): connections kept between calls,
// servers that close, cut or hold them, cancellation, and many calls at once
// without threads of their own.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "lib/httpclient/client.hpp"
#include "tests/httpclient/loopback_server.hpp"

namespace qm::httpclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Authorization is added only when non-empty, so an empty login sends no header and the server
// records "".
Request get(const std::string& url, const std::string& authorization = "") {
  Request r;
  r.url = url;
  if (!authorization.empty()) r.headers.add("Authorization", authorization);
  return r;
}

// Runs `body` on an io_context of its own, run by `threads` threads, and
// waits for it.
template <class Body>
void run(Body body, int threads = 1) {
  asio::io_context io;
  std::promise<void> done;
  // The completion handler passes the coroutine's exception to the promise; get() at the end
  // rethrows it in the test thread once all workers have joined.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  std::vector<std::thread> workers;
  // i starts at 1 because the calling thread is the last runner: threads = 4 gives three workers
  // plus the caller, all returning once the loop has no work left.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  done.get_future().get();
}

// Each call builds its own client, yet the first test expects one connection for three calls, so
// kept connections outlive a Client.
asio::awaitable<Result<Response>> send(Request request) {
  auto client = Client::build();
  if (!client) co_return fail(client.error());
  auto exchange = client->send(std::move(request));
  co_return co_await std::move(exchange);
}

// Waits on the loop, without blocking it, until `ready` holds or 20 s pass.
asio::awaitable<void> until(std::function<bool()> ready) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls every 5 ms on a timer so other work on the loop keeps running; after 20 s it returns
  // even if ready is false, leaving the caller's checks to fail.
  for (auto end = std::chrono::steady_clock::now() + 20s; !ready() && std::chrono::steady_clock::now() < end;) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  // Each entry in /proc/self/task is one thread of this process.
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(CurlLoop, CallsShareOneConnectionAndEachSendsOnlyItsOwnAuthorization) {
  test::LoopbackServer server;
  run([&]() -> asio::awaitable<void> {
    for (std::string login : {"token alice", "", "token bob"}) {
      // The path carries the login's length: "token alice" gives "/ok/11" and "" gives "/ok/0".
      auto task = send(get(server.url("/ok/" + std::to_string(login.size())), login));
      auto answer = co_await std::move(task);
      EXPECT_TRUE(answer) << answer.error().message();
    }
  });
  EXPECT_EQ(server.accepted(), 1);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "token alice");
  EXPECT_EQ(seen[1].authorization, "");
  EXPECT_EQ(seen[2].authorization, "token bob");
}

// Bodies past curl's upload buffer go out over several waits for the socket
// to take more.
TEST(CurlLoop, BodiesOfAnySizeArriveWhole) {
  test::LoopbackServer server;
  run([&]() -> asio::awaitable<void> {
    // The sizes run from none to well past one upload buffer; the answer body must be the size
    // received, as text.
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{70'000}, std::size_t{900'000}}) {
      Request r = get(server.url("/size/" + std::to_string(size)));
      r.method = "POST";
      r.body = std::string(size, 'x');
      auto task = send(std::move(r));
      auto answer = co_await std::move(task);
      EXPECT_TRUE(answer && answer->body == std::to_string(size)) << size;
    }
  });
}

TEST(CurlLoop, ServerThatClosesOrCutsTheConnectionLeavesTheNextCallWhole) {
  test::LoopbackServer server;
  struct Case {
    std::string target;
    std::string failure;  // empty: the call succeeds
  } cases[] = {
      {"/close/1", ""},
      {"/ok/2", ""},  // on a new connection: the last one was closed
      {"/cut/3", "request or response body error for url (" + server.url("/cut/3") + ")"},
      {"/ok/4", ""},
      {"/ok/5", ""},  // kept from the call before
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto task = send(get(server.url(c.target)));
      auto answer = co_await std::move(task);
      if (c.failure.empty()) {
        EXPECT_TRUE(answer && answer->body == c.target) << c.target;
      } else {
        EXPECT_FALSE(answer) << c.target;
        if (!answer) {
          EXPECT_EQ(answer.error().message(), c.failure);
        }
      }
    }
  });
  // /close/1 uses the first connection; /ok/2 and /cut/3 share the second, which the cut ends;
  // /ok/4 and /ok/5 share the third.
  EXPECT_EQ(server.accepted(), 3);
}

TEST(CurlLoop, CancelMidBodyResumesAtOnceAndDropsTheConnection) {
  test::LoopbackServer server;
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto answer_first = [&]() -> asio::awaitable<void> { co_await until([&] { return server.waiting() == 1; }); };
    auto exchange = send(get(server.url("/part/1")));
    // The || operator cancels whichever side is still running; index 1 means the server got the
    // request first, so the exchange was cancelled mid-body.
    auto either = std::move(exchange) || answer_first();
    auto outcome = co_await std::move(either);
    EXPECT_EQ(outcome.index(), 1u);

    // The cancelled connection must end rather than be kept, so the next call needs a second one.
    co_await until([&] { return server.ended() == 1; });
    EXPECT_EQ(server.ended(), 1) << "the cancelled transfer's connection stays open";
    auto next = send(get(server.url("/ok/2")));
    auto answer = co_await std::move(next);
    EXPECT_TRUE(answer && answer->body == "/ok/2");
  });
  EXPECT_EQ(server.accepted(), 2);
}

TEST(CurlLoop, CancelledCallFailsWithTheStepItWasIn) {
  test::LoopbackServer server;
  struct Case {
    std::string target, kind;
  } cases[] = {
      {"/stall/1", "error sending request"},
      {"/part/2", "request or response body error"},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      asio::cancellation_signal signal;
      std::optional<Result<Response>> out;
      auto exchange = send(get(server.url(c.target)));
      // The count is taken before the spawn, so the wait below sees this case's request arrive on
      // the server shared by the cases.
      int waiting = server.waiting();
      asio::co_spawn(co_await asio::this_coro::executor, std::move(exchange),
                     asio::bind_cancellation_slot(signal.slot(),
                                                  [&](std::exception_ptr, Result<Response> r) { out = std::move(r); }));
      co_await until([&] { return server.waiting() > waiting; });
      // A terminal cancellation; the error message names the step: a stalled request fails while
      // sending, and a partly sent body fails in the body.
      signal.emit(asio::cancellation_type::terminal);
      co_await until([&] { return out.has_value(); });
      EXPECT_TRUE(out && !*out) << c.target;
      if (out && !*out) {
        EXPECT_EQ(out->error().message(), c.kind + " for url (" + server.url(c.target) + ")");
      }
    });
  }
}

TEST(CurlLoop, LoopDestroyedWithATransferWaitingEndsItsConnection) {
  test::LoopbackServer server;
  {
    asio::io_context io;
    asio::co_spawn(io, send(get(server.url("/stall/1"))), asio::detached);
    for (auto end = std::chrono::steady_clock::now() + 20s;
         server.waiting() < 1 && std::chrono::steady_clock::now() < end;) {
      // run_for drives the loop in 5 ms slices until the server holds the request; leaving the
      // block then destroys the loop with the transfer still waiting.
      io.run_for(5ms);
    }
    ASSERT_EQ(server.waiting(), 1);
  }
  // No loop runs any more, so the connection must end because the loop was destroyed.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       server.ended() < 1 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server.ended(), 1);
}

TEST(CurlLoop, ManyCallsAtOnceOnSeveralThreadsEachGetTheirOwnAnswer) {
  test::LoopbackServer server;
  // 200 calls on a loop of 4 threads; each handler writes only its own slot, and finished is
  // atomic because handlers run on several threads.
  constexpr int CALLS = 200;
  std::vector<std::optional<Result<Response>>> answers(CALLS);
  run(
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        std::atomic<int> finished = 0;
        for (int i = 0; i < CALLS; ++i) {
          asio::co_spawn(executor, send(get(server.url("/ok/" + std::to_string(i)))),
                         [&, i](std::exception_ptr, Result<Response> r) {
                           answers[i] = std::move(r);
                           ++finished;
                         });
        }
        co_await until([&] { return finished.load() == CALLS; });
      },
      4);
  for (int i = 0; i < CALLS; ++i) {
    ASSERT_TRUE(answers[i] && *answers[i]) << i;
    // The body echoes the path, so a swapped answer shows as a mismatch at its index.
    EXPECT_EQ((*answers[i])->body, "/ok/" + std::to_string(i));
  }
}

TEST(CurlLoop, ThousandsOfStalledCallsHoldNoThreadsAndAllEndWhenCancelled) {
  test::LoopbackServer server;
  constexpr int CALLS = 5000;
  // run uses one thread here, so the handlers and the body share the plain counters on that
  // thread.
  std::size_t before = thread_count();
  std::size_t during = 0;
  int failed = 0;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<asio::cancellation_signal> signals(CALLS);
    int finished = 0;
    for (int i = 0; i < CALLS; ++i) {
      asio::co_spawn(executor, send(get(server.url("/stall/" + std::to_string(i)))),
                     asio::bind_cancellation_slot(signals[i].slot(), [&](std::exception_ptr, Result<Response> r) {
                       ++finished;
                       if (!r) ++failed;
                     }));
    }
    co_await until([&] { return server.waiting() == CALLS; });
    EXPECT_EQ(server.waiting(), CALLS);
    during = thread_count();
    for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
    co_await until([&] { return finished == CALLS; });
    EXPECT_EQ(finished, CALLS);
  });
  // The thread count while all 5000 calls wait must equal the count before, so waiting transfers
  // take no thread each; after cancellation each call must end as a failure.
  EXPECT_EQ(during, before);
  EXPECT_EQ(failed, CALLS);
}

}  // namespace
}  // namespace qm::httpclient
