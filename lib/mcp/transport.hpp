// What a session needs of the thing that carries its messages: read the next
// incoming message, write one outgoing message. Stdio and the streamable-HTTP
// service both implement it; neither knows anything of dispatch.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lib/mcp/message.hpp"
#include "lib/report/report.hpp"

namespace qm::mcp {

// An incoming unit that is not a JSON-RPC message; the session answers it
// with -32700 "Parse error" (id null) and goes on.
struct Malformed {
  std::string description;
};

struct Incoming {
  std::variant<Message, Malformed> item;
  // Chosen by the transport; handed back with the answer to this message, so
  // a transport can route answers without trusting the client's ids to be
  // unique. Stdio leaves it 0.
  std::uint64_t route = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // The next incoming unit; nothing at the end of input; a failure when the
  // read failed (the session logs it and ends as if the input had ended).
  // Only one receive is in progress at a time.
  virtual boost::asio::awaitable<Result<std::optional<Incoming>>> receive() = 0;

  // Writes one message whole. `route` is the route of the incoming message it
  // answers (0 when it answers nothing the transport routed). Only one send
  // is in progress at a time.
  virtual boost::asio::awaitable<Result<void>> send(const Message& message, std::uint64_t route) = 0;
};

}  // namespace qm::mcp
