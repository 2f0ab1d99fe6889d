#include "lib/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "lib/sys/sys.hpp"

namespace qm::runtime {

namespace {

// An operating-system failure with its kind, its message and its code.
std::string os_error(std::string_view what, std::error_code code) {
  return fmt::format("{} ({}): {}", what, sys::error_kind(code), sys::error_text(code));
}
// Runs `make` and turns what it throws (Asio's or the thread library's
// failures) into a report.
template <class F>
Result<void> guarded(F&& make) {
  try {
    make();
    return {};
  } catch (const boost::system::system_error& e) {
    // Asio names the failed call in what() before its own message text.
    std::string what = e.what();
    if (auto colon = what.find(':'); colon != std::string::npos) what.resize(colon);
    // Asio's system errors are the system's own codes.
    return fail(os_error(what, std::error_code(e.code().value(), std::system_category())));
  } catch (const std::system_error& e) {
    return fail(os_error("thread", e.code()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
}  // namespace

struct BlockingPool::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> tasks;
  std::size_t limit;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closed = false;  // the pool is gone: threads end once no task is left

  explicit Queue(std::size_t l) : limit(l) {}

  // Called with `mutex` held; throws when the system refuses the thread.
  static void add_thread(const std::shared_ptr<Queue>& queue) {
    std::thread([queue] { queue->run(); }).detach();
    ++queue->threads;
    // Idle from the start: a task queued before it runs is its to take.
    ++queue->idle;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return !tasks.empty() || closed; });
      if (tasks.empty()) return;
      --idle;
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      // The task's captures go before the lock is taken again.
      task = nullptr;
      lock.lock();
      ++idle;
    }
  }
};

BlockingPool::BlockingPool(std::size_t limit) : queue_(std::make_shared<Queue>(limit)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->ready.notify_all();
}

Result<void> BlockingPool::start() {
  return guarded([&] {
    std::lock_guard lock(queue_->mutex);
    if (queue_->threads == 0) Queue::add_thread(queue_);
  });
}

void BlockingPool::post(std::move_only_function<void()> task) {
  std::unique_lock lock(queue_->mutex);
  queue_->tasks.push_back(std::move(task));
  // Every queued task needs an idle thread of its own: one that has been
  // woken but has not yet taken its task counts as idle still.
  if (queue_->tasks.size() > queue_->idle && queue_->threads < queue_->limit) {
    try {
      Queue::add_thread(queue_);
    } catch (const std::system_error&) {
      // The threads already running take the task in turn.
    }
  }
  lock.unlock();
  queue_->ready.notify_one();
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(queue_->mutex);
  return queue_->threads;
}

asio::execution_context::id BlockingService::id;

BlockingService::BlockingService(asio::execution_context& context)
    : asio::execution_context::service(context), own_pool_(new BlockingPool(8)), pool_(own_pool_.get()) {
  // A thread the system refuses now is asked for again by the first task.
  (void)pool_->start();
}

BlockingService::BlockingService(asio::execution_context& context, BlockingPool& pool,
                                 std::weak_ptr<asio::io_context> owner)
    : asio::execution_context::service(context), pool_(&pool), owner_(std::move(owner)) {}

void BlockingService::expect_hand_over() {
  std::lock_guard lock(handover_);
  ++outstanding_;
}

bool BlockingService::close() {
  std::lock_guard lock(handover_);
  closed_ = true;
  return outstanding_ > 0;
}

void detail::keep_forever(std::shared_ptr<void> abandoned) {
  // Never freed: a pool thread may come here while the process exits.
  static auto* mutex = new std::mutex();
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(abandoned));
}

Runtime::~Runtime() {
  shutdown();
  // A blocking call may still finish on a pool thread: it must find the
  // door closed before the queues it would post to are torn down.
  std::vector<bool> awaited;
  for (auto& w : workers_) awaited.push_back(asio::use_service<BlockingService>(*w.io).close());
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    // Where the loop's teardown waits until its outstanding work is done, a
    // call that ends from now on keeps its coroutine (and that work) for
    // ever: such a loop is left standing, unrun, instead.
    if (awaited[i] && sys::loop_teardown_waits_for_work()) {
      detail::keep_forever(workers_[i].io);
      continue;
    }
    workers_[i].io->destroy_pending();
  }
}

void Runtime::start_worker() {
  // Run by one thread only: Asio may then skip the locking a shared queue needs.
  auto io = std::make_shared<WorkerContext>(1);
  asio::make_service<BlockingService>(*io, *blocking_, std::weak_ptr<asio::io_context>(io));
  Worker& worker = workers_.emplace_back(Worker{io, {}});
  try {
    worker.thread = std::thread([io = io.get()] {
      auto guard = asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A task that throws must not take the worker down with it.
        }
      }
    });
  } catch (...) {
    workers_.pop_back();
    throw;
  }
  started_.store(workers_.size(), std::memory_order_release);
}

Result<std::unique_ptr<Runtime>> Runtime::build() {
  std::unique_ptr<Runtime> rt;
  auto built = guarded([&] {
    rt.reset(new Runtime());
    unsigned n = sys::available_processors();
    rt->worker_limit_ = n;
    rt->workers_.reserve(n);
    // Sized for many concurrent file reads; standard input and output have
    // threads of their own.
    rt->blocking_ = std::make_unique<BlockingPool>(std::max<std::size_t>(8, 2 * n));
    rt->start_worker();
  });
  if (!built) return fail(std::move(built.error()));
  if (auto pool = rt->blocking_->start(); !pool) return fail(std::move(pool.error()));
  return rt;
}

Result<void> Runtime::start_all_workers() {
  return guarded([&] {
    while (workers_.size() < worker_limit_) start_worker();
  });
}

asio::any_io_executor Runtime::next_executor() {
  std::size_t n = worker_count();
  return workers_[turn_.fetch_add(1, std::memory_order_relaxed) % n].io->get_executor();
}

Result<void> Runtime::block_on(asio::awaitable<Result<void>> main) {
  std::future<Result<void>> done = asio::co_spawn(io(), std::move(main), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("main task failed: {}", e.what()));
  }
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) w.io->stop();
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace qm::runtime
