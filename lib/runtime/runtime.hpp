// The one asynchronous runtime of the process: up to one worker per logical
// processor, each running an io_context of its own, plus a blocking pool for
// files. Both start with one thread and grow on need, so a server on
// standard input/output starts four threads (with its reader and writer),
// not dozens. A worker's io_context is run by that worker alone: whatever
// runs on it (a connection, a session, its requests) needs no strand and never
// crosses threads unless it waits on another worker or the pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/report/report.hpp"

namespace qm::runtime {

namespace asio = boost::asio;

// Threads for blocking calls, made when a task finds none idle, up to a
// limit; past it tasks wait their turn. Threads are never joined (a blocking
// call may never return): a pool that goes away leaves each of them to end
// once no task is left, and one stuck in its task keeps only itself.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t limit);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Starts the first thread unless one runs; fails when the system refuses it.
  Result<void> start();
  void post(std::move_only_function<void()> task);
  std::size_t thread_count();

 private:
  struct Queue;  // shared with the threads, which may outlive the pool
  std::shared_ptr<Queue> queue_;
};

// What spawn_blocking finds on an execution context: the pool its blocking
// calls go to, and the context's owner, held while a result is handed back
// so that the context outlives the hand-over. A context the runtime did not
// set up gets a small pool of its own on first use, and must outlive every
// blocking call made on it.
class BlockingService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BlockingService(asio::execution_context& context);
  BlockingService(asio::execution_context& context, BlockingPool& pool, std::weak_ptr<asio::io_context> owner);

  BlockingPool& pool() { return *pool_; }
  std::shared_ptr<asio::io_context> owner() const { return owner_.lock(); }

  // A blocking call made on the context, whose result hand_over gives back.
  void expect_hand_over();
  // Runs `post` (which hands a result to the context) unless the context
  // is being torn down; false then. A hand-over may not race the teardown
  // of the context's queues.
  template <class Post>
  bool hand_over(Post&& post) {
    std::lock_guard lock(handover_);
    --outstanding_;
    if (closed_) return false;
    std::forward<Post>(post)();
    return true;
  }
  // Refuses every later hand-over; called before the context's pending
  // work is destroyed. True when a call is still to hand its result over.
  bool close();

 private:
  void shutdown() override { close(); }
  std::unique_ptr<BlockingPool> own_pool_;  // for a context the runtime did not set up
  BlockingPool* pool_;
  std::weak_ptr<asio::io_context> owner_;
  std::mutex handover_;
  bool closed_ = false;
  std::size_t outstanding_ = 0;
};

namespace detail {
// Keeps a coroutine whose event loop went away while it waited: it can be
// neither resumed nor destroyed (its frames hold objects of that loop), so
// it stays, unreachable by anything else, to the end of the process.
void keep_forever(std::shared_ptr<void> abandoned);
}  // namespace detail

class Runtime {
 public:
  // Builds the runtime and starts one worker and one blocking thread. Fails
  // when the operating system refuses the event loop or a thread.
  static Result<std::unique_ptr<Runtime>> build();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's: where block_on runs its task.
  asio::io_context& io() { return *workers_.front().io; }
  asio::any_io_executor executor() { return io().get_executor(); }
  // The workers in turn, one per call: where a new connection runs. Safe
  // from any thread.
  asio::any_io_executor next_executor();
  BlockingPool& blocking() { return *blocking_; }
  std::size_t worker_count() const { return started_.load(std::memory_order_acquire); }
  // The workers a busy server runs: one per processor the process may use.
  std::size_t worker_limit() const { return worker_limit_; }

  // Starts the workers up to worker_limit(), for serving many clients at
  // once. Fails when the system refuses a thread; the workers already
  // running keep running. Called from one thread at a time.
  Result<void> start_all_workers();

  // Runs `main` on the first worker and blocks the calling thread until it
  // is done.
  Result<void> block_on(asio::awaitable<Result<void>> main);

  // Stops the workers. Tasks still waiting on the blocking pool (a read of
  // a file that hangs, say) are abandoned rather than awaited.
  void shutdown();

 private:
  // An io_context whose pending work can be destroyed before any of the
  // contexts goes: work pending on one may hold objects of another.
  struct WorkerContext : asio::io_context {
    using asio::io_context::io_context;
    void destroy_pending() { shutdown(); }
  };
  struct Worker {
    // Shared with the blocking calls that hand a result back to it.
    std::shared_ptr<WorkerContext> io;
    std::thread thread;
  };
  Runtime() = default;
  void start_worker();
  // Reserved to worker_limit_ at build, so that starting workers never
  // moves the ones next_executor() reads.
  std::vector<Worker> workers_;
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> turn_{0};
  // Its threads outlive it: a call stuck in a file keeps its thread.
  std::unique_ptr<BlockingPool> blocking_;
  std::size_t worker_limit_ = 1;
  bool stopped_ = false;
};

namespace detail {

// The blocking service of the context the handler resumes on.
template <class Handler>
BlockingService& blocking_service_of(const Handler& handler) {
  auto executor = asio::get_associated_executor(handler);
  return asio::use_service<BlockingService>(asio::query(executor, asio::execution::context));
}

// One blocking call, shared by the pool thread that runs it and the
// coroutine that awaits it. Whichever comes first, the result or the
// awaiting coroutine's cancellation, resumes the coroutine; the other finds
// nothing left to do. The pool thread never sees the cancellation: the work
// runs to its end and a result that comes too late is dropped.
template <class R, class Handler>
class BlockingWait {
 public:
  BlockingWait(Handler handler, BlockingService& service)
      : io_(service.owner()), service_(&service), handler_(std::move(handler)) {
    service.expect_hand_over();
  }

  void complete(boost::system::error_code ec, std::optional<R> value) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto executor = asio::get_associated_executor(*handler);
    bool handed = service_->hand_over([&] {
      asio::post(executor, [handler = std::move(*handler), ec, value = std::move(value)]() mutable {
        std::move(handler)(ec, std::move(value));
      });
    });
    if (!handed) keep_forever(std::make_shared<Handler>(std::move(*handler)));
  }

 private:
  // A pool thread may hand the result over while the runtime is being
  // destroyed: the event loop it posts to stays until the hand-over is done
  // (and, holding the coroutine, goes last).
  std::shared_ptr<asio::io_context> io_;
  BlockingService* service_;  // the context's own: lives as long as it
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

template <class R>
struct InitiateBlocking {
  BlockingPool* pool;  // none: the blocking pool of the handler's context

  template <class Handler, class F>
  void operator()(Handler&& handler, std::shared_ptr<F> work) const {
    // The slot is the awaiting coroutine's; it is emitted on that
    // coroutine's executor and never handed to the pool.
    auto slot = asio::get_associated_cancellation_slot(handler);
    BlockingService& service = blocking_service_of(handler);
    auto wait = std::make_shared<BlockingWait<R, std::decay_t<Handler>>>(std::forward<Handler>(handler), service);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(wait)](asio::cancellation_type) {
        if (auto w = weak.lock()) w->complete(asio::error::operation_aborted, std::nullopt);
      });
    }
    BlockingPool& target = pool != nullptr ? *pool : service.pool();
    target.post([wait, work = std::move(work)] { wait->complete({}, (*work)()); });
  }
};

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// What a blocking call ends with: the work's value, or what it threw.
template <class R>
using Outcome = std::variant<R, std::exception_ptr>;

// The work, run so that nothing it throws leaves the pool thread.
template <class R, class F>
struct Guarded {
  F work;
  Outcome<R> operator()() noexcept {
    try {
      return Outcome<R>(std::in_place_index<0>, work());
    } catch (...) {
      return Outcome<R>(std::in_place_index<1>, std::current_exception());
    }
  }
};

template <class R, class G>
asio::awaitable<R> await_blocking(BlockingPool* pool, std::shared_ptr<G> work) {
  auto waiting =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, std::optional<Outcome<R>>)>(
          InitiateBlocking<Outcome<R>>{pool}, asio::use_awaitable, std::move(work));
  std::optional<Outcome<R>> outcome = co_await std::move(waiting);
  if (outcome->index() == 0) co_return std::get<0>(std::move(*outcome));
  // A failed task is the call's failure: a report where the call gives one,
  // else the exception, rethrown in the awaiting coroutine.
  if constexpr (IsResult<R>::value) co_return fail("background task failed");
  else std::rethrow_exception(std::get<1>(*outcome));
}

}  // namespace detail

// Runs `f` on the blocking pool of the awaiting coroutine's execution context
// and resumes the coroutine on its own executor with f's result. What `f`
// throws never leaves the pool thread: the call fails with "background task
// failed" when it gives a Result, else the exception is rethrown here.
//
// Cancelling the awaiting coroutine resumes it at once with operation_aborted
// (thrown, like any cancelled wait); `f` still runs to its end, so a file
// rewrite it makes is never cut short, and its result is dropped.
//
// g++ 12 destroys the temporaries of a co_await expression twice, so this is
// no coroutine itself (the work is moved into place before any frame
// exists), and callers build the awaitable in a statement of its own:
//   auto read = spawn_blocking([path] { ... });
//   auto bytes = co_await std::move(read);
template <class F>
auto spawn_blocking(F&& f) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using G = detail::Guarded<R, std::decay_t<F>>;
  return detail::await_blocking<R>(nullptr, std::make_shared<G>(G{std::forward<F>(f)}));
}

// As spawn_blocking, on `pool` instead of the context's: for calls that must
// never wait behind the file work there (the reads and writes of a stream
// with a thread of its own). `pool` must live until the call is awaited.
template <class F>
auto spawn_blocking_on(BlockingPool& pool, F&& f) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using G = detail::Guarded<R, std::decay_t<F>>;
  return detail::await_blocking<R>(&pool, std::make_shared<G>(G{std::forward<F>(f)}));
}

// The completion token for co_spawn of a task that must run to its end: the
// awaiting coroutine waits for it without handing it its cancellation.
//   auto task = asio::co_spawn(executor, work(), runtime::to_the_end());
//   auto result = co_await std::move(task);
inline auto to_the_end() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

}  // namespace qm::runtime
