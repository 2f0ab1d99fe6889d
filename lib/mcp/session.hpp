// One MCP session over one transport: the initialize handshake, then serving
// with every request as a task of its own. Answers are written one whole
// message at a time, in the order the requests complete;
// notifications/cancelled abandons the request it names (no answer is sent).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "lib/mcp/handler.hpp"
#include "lib/mcp/transport.hpp"
#include "lib/report/report.hpp"

namespace qm::mcp {

struct SessionOptions {
  // At the end of input: let requests in progress finish and send their
  // answers (true), or abandon them at once (false).
  bool finish_pending_on_close = true;
  // How long they may take to finish; those still running after it are
  // abandoned. The maximum waits without a limit.
  std::chrono::steady_clock::duration close_grace = std::chrono::steady_clock::duration::max();
};

class Session {
 public:
  Session(std::shared_ptr<Transport> transport, std::shared_ptr<ServerHandler> handler, SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the handshake and then serves until the input ends, a read fails or
  // an answer cannot be written. Fails only when the handshake fails, with
  // the report messages:
  //   "connection closed: initialize request"
  //   "expect initialized request, but received: {message}"
  //   "Send message error {error}, when sending initialize response"
  //   "Send message error {error}, when sending pre-init ping response"
  // The session and its requests run on a strand over the awaiting
  // coroutine's executor: on a worker's own io_context, on its one thread.
  boost::asio::awaitable<Result<void>> run();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::mcp
