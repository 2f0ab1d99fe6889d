// The listener: one TCP socket serving HTTP/1.1 and cleartext HTTP/2 (a
// connection that opens with the HTTP/2 preface), every connection a task of
// its own, and a graceful shutdown that waits for every connection to close.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/httpserver/message.hpp"
#include "lib/httpserver/socket_addr.hpp"
#include "lib/report/report.hpp"

namespace qm::http {

// Bounds that keep one client from exhausting the server, the same on both
// HTTP versions. None of the time limits applies while a request is being
// handled or its answer streams: a long tool call and an open event stream
// are not idle.
struct ServerLimits {
  std::size_t header_bytes = 64 * 1024;
  std::size_t body_bytes = 16 * 1024 * 1024;
  // From the connection's start to its first byte.
  std::chrono::milliseconds first_byte_time{30'000};
  // From the first byte of a request to the end of its header (HTTP/2: of
  // the preface, or of one header block, which holds up the connection).
  std::chrono::milliseconds header_time{30'000};
  // No request in progress: an HTTP/1.1 connection between requests, an
  // HTTP/2 connection whose streams are done or stalled (it then gets
  // GOAWAY).
  std::chrono::milliseconds idle_time{60'000};
  // While a request body is read, no byte of it arrives for this long.
  std::chrono::milliseconds body_stall_time{30'000};
  // No byte of an answer is taken for this long. HTTP/1.1 closes the
  // connection; HTTP/2 resets a stream whose window the client keeps
  // closed, and closes a connection whose socket takes nothing.
  std::chrono::milliseconds stalled_write{60'000};
  std::uint32_t h2_concurrent_streams = 128;
};

// Where each accepted connection runs; called once per connection, on the
// acceptor's executor. An executor run by one thread keeps a connection and
// everything it starts on that thread.
using ConnectionExecutor = std::function<boost::asio::any_io_executor()>;

class Listener {
 public:
  // Binds and listens on `addr`. The failure's message is the operating
  // system's error, for example "Address already in use (os error 98)".
  // Connections run on what `place` gives, or without it on strands of
  // their own over `executor`.
  static Result<Listener> bind(boost::asio::any_io_executor executor, const SocketAddr& addr,
                               ConnectionExecutor place = {});
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The port the socket is bound to (the one the system chose for port 0).
  std::uint16_t local_port() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves `app` on the listener until `shutdown` completes; then stops
// accepting, lets HTTP/1.1 exchanges in progress finish (idle connections
// close at once), sends GOAWAY on HTTP/2, and returns when every connection
// has closed, without a time limit of its own: only a client that stops
// taking its answer is cut off, after stalled_write. Failures to accept are
// logged under `log_target`.
boost::asio::awaitable<Result<void>> serve(Listener listener, Handler app, boost::asio::awaitable<void> shutdown,
                                           std::string log_target, ServerLimits limits = {});

}  // namespace qm::http
