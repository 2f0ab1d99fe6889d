// A listener on 127.0.0.1 with a port of the system's choice, served on a
// runtime of its own until the fixture stops it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include "lib/httpserver/server.hpp"
#include "lib/runtime/cancellation.hpp"
#include "lib/runtime/runtime.hpp"

namespace qm::test {

class ServedApp {
 public:
  explicit ServedApp(http::Handler app, http::ServerLimits limits = {})
      : ServedApp([&](boost::asio::any_io_executor) { return std::move(app); }, limits) {}

  // For an app that needs the runtime's executor.
  explicit ServedApp(const std::function<http::Handler(boost::asio::any_io_executor)>& make,
                     http::ServerLimits limits = {}) {
    auto rt = runtime::Runtime::build();
    if (!rt) throw std::runtime_error(rt.error().message());
    runtime_ = std::move(*rt);
    if (auto all = runtime_->start_all_workers(); !all) throw std::runtime_error(all.error().message());
    auto app = make(runtime_->executor());
    // Connections spread over the workers, as the program serves them.
    auto listener = http::Listener::bind(runtime_->executor(), *http::parse_socket_addr("127.0.0.1:0"),
                                         [rt = runtime_.get()] { return rt->next_executor(); });
    if (!listener) throw std::runtime_error(listener.error().message());
    port_ = listener->local_port();
    done_ = boost::asio::co_spawn(
        runtime_->io(),
        http::serve(std::move(*listener), std::move(app), stop_.cancelled(), "test::httpserver", limits),
        boost::asio::use_future);
  }
  ~ServedApp() {
    stop_.cancel();
    // A test that failed half-way may leave a client connected; do not hang.
    if (done_.valid()) done_.wait_for(std::chrono::seconds(10));
    runtime_->shutdown();
  }

  std::uint16_t port() const { return port_; }
  runtime::Runtime& runtime() { return *runtime_; }
  void stop() { stop_.cancel(); }
  // Whether serve() returned within `timeout`, and with success.
  std::optional<bool> finished(std::chrono::milliseconds timeout) {
    if (!done_.valid() || done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return done_.get().has_value();
  }

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
  runtime::CancellationToken stop_;
  std::uint16_t port_ = 0;
  std::future<Result<void>> done_;
};

}  // namespace qm::test
