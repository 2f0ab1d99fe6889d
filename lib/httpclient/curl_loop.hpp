// One libcurl multi handle per event loop, driven by that loop: curl's
// sockets are waited on by the loop's reactor and its timeouts by one timer,
// so a waiting transfer holds no thread. Connections that a transfer leaves
// open stay in the multi handle's cache for the loop's next transfers.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <unordered_map>

#include "lib/httpclient/curl_library.hpp"

namespace qm::httpclient {

// An io_context service: asio::use_service<CurlLoop>(io). Every call into
// the multi handle is made on one strand, so the loop may be run by any
// number of threads. Destroying the io_context ends the transfers still
// running without resuming their coroutines (asio destroys those).
class CurlLoop final : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;
  explicit CurlLoop(boost::asio::io_context& io);
  ~CurlLoop() override;

  // False when libcurl could not make the multi handle.
  bool ready() const { return multi_ != nullptr; }

  // Runs the configured `easy` to its end and completes with curl's result.
  // Cancelling the awaiting operation takes `easy` off the multi handle at
  // once and completes with CURLE_ABORTED_BY_CALLBACK. `easy` and what its
  // options point to must live until the completion.
  template <class Token>
  auto run(CURL* easy, Token&& token) {
    return boost::asio::async_initiate<Token, void(CURLcode)>(
        [this](auto handler, CURL* configured) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto executor = boost::asio::get_associated_executor(handler);
          auto transfer = std::make_shared<Transfer>();
          transfer->easy = configured;
          transfer->resume = [handler = std::move(handler), executor, slot](CURLcode rc) mutable {
            boost::asio::post(executor, [handler = std::move(handler), slot, rc]() mutable {
              slot.clear();
              std::move(handler)(rc);
            });
          };
          if (slot.is_connected()) {
            slot.assign([this, weak = std::weak_ptr(transfer)](boost::asio::cancellation_type) {
              boost::asio::post(strand_, [this, weak] {
                if (auto t = weak.lock()) finish(*t, CURLE_ABORTED_BY_CALLBACK);
              });
            });
          }
          boost::asio::post(strand_, [this, transfer] { start(transfer); });
        },
        token, easy);
  }

 private:
  struct Transfer {
    CURL* easy = nullptr;
    bool done = false;
    std::move_only_function<void(CURLcode)> resume;
  };
  struct Watch;

  void shutdown() override;
  void start(std::shared_ptr<Transfer> transfer);
  void finish(Transfer& transfer, CURLcode rc);
  void act(curl_socket_t socket, int events);
  void collect_finished();
  // False when the socket cannot be waited on.
  bool watch(curl_socket_t socket, int what);
  void forget(curl_socket_t socket);
  void arm(const std::shared_ptr<Watch>& w);
  void on_timeout(long ms);

  static int socket_callback(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int timer_callback(CURLM* multi, long ms, void* self);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace qm::httpclient
