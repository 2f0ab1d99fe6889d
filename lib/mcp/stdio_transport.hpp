// The stdio transport: one JSON-RPC message per line (a CR before the LF is
// ignored), read from and written to file descriptors through the runtime's
// blocking pool. Each outgoing message is written as one whole line.
#pragma once

#include <cstddef>
#include <string>

#include "lib/mcp/transport.hpp"

namespace qm::mcp {

class StdioTransport final : public Transport {
 public:
  // A longer line is answered as a parse error and skipped.
  static constexpr std::size_t MAX_LINE = std::size_t{64} << 20;

  explicit StdioTransport(int input_fd = 0, int output_fd = 1);

  boost::asio::awaitable<Result<std::optional<Incoming>>> receive() override;
  boost::asio::awaitable<Result<void>> send(const Message& message, std::uint64_t route) override;

 private:
  struct Line {
    std::string text;
    bool too_long = false;
  };
  Result<std::optional<Line>> read_line();           // blocking
  Result<void> write_all(const std::string& bytes);  // blocking

  int input_fd_;
  int output_fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // first unread byte of buffer_
  bool eof_ = false;
};

}  // namespace qm::mcp
