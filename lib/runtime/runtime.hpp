// The one asynchronous runtime of the process: an io_context run by one
// worker per logical processor, plus a blocking pool for files and for
// standard input/output.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/report/report.hpp"

namespace qm::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // Builds the runtime and starts its workers. Fails when the operating
  // system refuses the event loop or a thread.
  static Result<std::unique_ptr<Runtime>> build();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return *blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `main` on the workers and blocks the calling thread until it is done.
  Result<void> block_on(asio::awaitable<Result<void>> main);

  // Stops the workers. Tasks still waiting on the blocking pool (a read of
  // standard input, say) are abandoned rather than awaited.
  void shutdown();

  // The runtime built by this process; only valid after build().
  static Runtime& current();

 private:
  Runtime();
  asio::io_context io_;
  // Never joined: a blocking read of standard input may never return.
  asio::thread_pool* blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own
// executor with f's result. `f` must not throw.
//
// g++ 12 destroys the temporaries of a co_await expression twice, so this is
// no coroutine itself (the work is moved into place before any frame
// exists), and callers build the awaitable in a statement of its own:
//   auto read = spawn_blocking([path] { ... });
//   auto bytes = co_await std::move(read);
template <class F>
auto spawn_blocking(F&& f) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return asio::co_spawn(
      Runtime::current().blocking().get_executor(),
      [f = std::forward<F>(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

}  // namespace qm::runtime
