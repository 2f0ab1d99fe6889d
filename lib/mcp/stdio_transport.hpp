// The stdio transport: one JSON-RPC message per line (a CR before the LF is
// ignored), read from and written to file descriptors. Each outgoing message
// is written as one whole line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "lib/mcp/transport.hpp"
#include "lib/runtime/runtime.hpp"

namespace qm::mcp {

class StdioTransport final : public Transport {
 public:
  // A longer line is answered as a parse error and skipped.
  static constexpr std::size_t MAX_LINE = std::size_t{64} << 20;

  explicit StdioTransport(int input_fd = 0, int output_fd = 1);

  boost::asio::awaitable<Result<std::optional<Incoming>>> receive() override;
  boost::asio::awaitable<Result<void>> send(const Message& message, std::uint64_t route) override;

 private:
  struct Input;  // held by a read in progress, which may outlive the transport

  std::shared_ptr<Input> input_;
  int output_fd_;
  // Reads and writes have a thread each rather than the runtime's pool, so
  // that they never queue behind file work there: a file that hangs (on a
  // stalled network mount, say) can fill that pool.
  runtime::BlockingPool reader_{1};
  runtime::BlockingPool writer_{1};
};

}  // namespace qm::mcp
