#include "lib/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/system/system_error.hpp>

#ifdef _WIN32
#include <windows.h>

#include <bit>
#else
#include <sched.h>
#endif

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>

#include <fmt/format.h>

namespace qm::runtime {

namespace {
Runtime* g_current = nullptr;

// Logical processors this process may run on (its affinity mask), at least one.
unsigned available_processors() {
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
#else
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// An operating-system failure with its code, its kind and its message.
std::string os_error(std::string_view what, int code) {
#ifdef _WIN32
  // Asio reports Windows system error codes here, which have no short names.
  return fmt::format("{} (os error {}, unknown): {}", what, code, std::system_category().message(code));
#else
  const char* kind = ::strerrorname_np(code);
  return fmt::format("{} (os error {}, {}): {}", what, code, kind != nullptr ? kind : "unknown", std::strerror(code));
#endif
}
}  // namespace

Runtime::Runtime() : io_(std::make_shared<asio::io_context>()), blocking_(nullptr) {}

Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::build() {
  try {
    std::unique_ptr<Runtime> rt(new Runtime());
    unsigned n = available_processors();
    // Sized for many concurrent file reads plus a standing read of stdin.
    rt->blocking_ = new asio::thread_pool(std::max<std::size_t>(8, 2 * n));
    for (unsigned i = 0; i < n; ++i) {
      rt->workers_.emplace_back([io = rt->io_.get()] {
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
    }
    g_current = rt.get();
    return rt;
  } catch (const boost::system::system_error& e) {
    // Asio names the failed call in what() before its own message text.
    std::string what = e.what();
    if (auto colon = what.find(':'); colon != std::string::npos) what.resize(colon);
    return fail(os_error(what, e.code().value()));
  } catch (const std::system_error& e) {
    return fail(os_error("thread", e.code().value()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Runtime& Runtime::current() { return *g_current; }

Result<void> Runtime::block_on(asio::awaitable<Result<void>> main) {
  std::future<Result<void>> done = asio::co_spawn(*io_, std::move(main), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("main task failed: {}", e.what()));
  }
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  io_->stop();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

}  // namespace qm::runtime
