// One HTTP exchange, redirects included, over the system's HTTP library:
// libcurl on the caller's event loop on Linux, WinHTTP on Windows.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/httpclient/http.hpp"
#include "lib/report/report.hpp"

namespace qm::httpclient {

// Lets another thread abandon a transfer; the transfer notices at once.
class Cancellation {
 public:
  void cancel();
  bool cancelled() const { return flag_.load(std::memory_order_acquire); }

  // Used by the transfer to register how to wake the wait it is in; cancel()
  // calls it, never after detach() has returned.
  void attach(std::function<void()> wake);
  void detach();

 private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::function<void()> wake_;
};

// Makes the HTTP library ready once per process; fails with "builder error".
Result<void> global_init();

// Sends `request` and reads the whole answer. Follows up to 10 redirects,
// dropping credentials when one leads to another scheme, host or port.
// Failures say "error sending request", "error following redirect",
// "request or response body error" or "builder error", then " for url (",
// the URL without its user name and password, and ")".
// Blocks the calling thread until the exchange is done or cancelled.
Result<Response> perform(Request request, Cancellation& cancellation);

#ifndef _WIN32
// The same exchange on the event loop of the awaiting coroutine, whose
// connections it shares with the loop's other exchanges. Cancelling the
// coroutine stops it at once. The loop must be an io_context.
boost::asio::awaitable<Result<Response>> perform_on_loop(Request request);
#endif

}  // namespace qm::httpclient
