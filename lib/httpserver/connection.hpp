// One accepted connection, HTTP/1.1 or HTTP/2 (internal to the listener).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "lib/httpserver/message.hpp"
#include "lib/httpserver/server.hpp"

namespace qm::http {

class Connection {
 public:
  virtual ~Connection() = default;
  // The connection's executor (its socket's); run() must be spawned on it.
  virtual boost::asio::any_io_executor executor() = 0;
  // Serves the connection until it closes.
  virtual boost::asio::awaitable<void> run() = 0;
  // Asks the connection to finish gracefully. Safe from any thread.
  virtual void begin_shutdown() = 0;
};

// `socket` must have been opened on an executor that runs one handler at a
// time: a strand, or an io_context run by one thread.
std::shared_ptr<Connection> make_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> app,
                                            ServerLimits limits);

}  // namespace qm::http
