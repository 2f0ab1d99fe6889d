#include "lib/httpclient/client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/httpclient/transfer.hpp"
#include "lib/url/redact.hpp"

namespace qm::httpclient {

namespace asio = boost::asio;

namespace {

#ifdef _WIN32
// On Windows a transfer thread still waits on each step of WinHTTP's
// asynchronous mode (winhttp_transfer.cpp): driving those steps from the
// event loop instead would turn each hop, and its failure texts, into a
// chain of status callbacks, and the load targets are measured on Linux.
//
// The threads that run transfers: one more is started whenever none is
// idle, so a stalled forge only ever holds its own threads (never the
// runtime's blocking pool, which reads standard input and keys.json), and an
// idle thread takes the next transfer without the start-up of a new one.
class TransferThreads {
 public:
  static TransferThreads& instance() {
    static TransferThreads* threads = new TransferThreads();  // lives to the end of the process
    return *threads;
  }

  // Fails only when no thread is idle and none can be started.
  Result<void> run(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ > queue_.size() - 1) {
      lock.unlock();
      ready_.notify_one();
      return {};
    }
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& e) {
      queue_.pop_back();
      return fail(e.what());
    }
    return {};
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woken = ready_.wait_for(lock, IDLE_LIFETIME, [this] { return !queue_.empty(); });
        --idle_;
        if (!woken) return;
      }
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  static constexpr auto IDLE_LIFETIME = std::chrono::seconds(30);
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
};
#endif

}  // namespace

Result<Client> Client::build() {
  if (auto init = global_init(); !init) return fail(init.error());
  return Client();
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  // A call abandoned while it was busy elsewhere (reading keys.json, say)
  // starts no transfer: the cancellation signal has already come and gone.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return fail(Report(fmt::format("error sending request for url ({})", url::drop_user_info(request.url)),
                          {"the call was cancelled"}));
  }
#ifdef _WIN32
  auto cancellation = std::make_shared<Cancellation>();
  auto initiate = [cancellation](auto handler, Request pending) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancellation](asio::cancellation_type) { cancellation->cancel(); });
    }
    auto executor = asio::get_associated_executor(handler);
    // Handler and request are move-only, the work a std::function holds must
    // be copyable: both go in shared boxes.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto deliver = [executor, shared](Result<Response> result) {
      asio::post(executor, [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
    };
    std::string url = pending.url;
    auto boxed = std::make_shared<Request>(std::move(pending));
    auto started = TransferThreads::instance().run(
        [cancellation, deliver, boxed] { deliver(perform(std::move(*boxed), *cancellation)); });
    if (!started) {
      deliver(fail(Report(fmt::format("error sending request for url ({})", url::drop_user_info(url)),
                          {started.error().message()})));
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      initiate, asio::use_awaitable, std::move(request));
#else
  auto exchange = perform_on_loop(std::move(request));
  co_return co_await std::move(exchange);
#endif
}

}  // namespace qm::httpclient
