/*
 * Carries MCP messages as lines over two file descriptors, one message per line. read_line builds
 * lines in buffer_ from raw reads, and receive runs it through runtime::spawn_blocking and parses
 * each line. send writes a message followed by a line feed, whole, through write_all. Every
 * incoming message gets route 0, and send ignores its route.
 */
#include "lib/mcp/stdio_transport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <unistd.h>

#include <fmt/format.h>

#include "lib/runtime/runtime.hpp"
#include "lib/sys/sys.hpp"

namespace qm::mcp {

namespace {

Report os_error(int error) { return Report(sys::error_text(sys::errno_error(error))); }

}  // namespace

StdioTransport::StdioTransport(int input_fd, int output_fd) : input_fd_(input_fd), output_fd_(output_fd) {}

Result<std::optional<StdioTransport::Line>> StdioTransport::read_line() {
  bool skipping = false;  // inside a line longer than MAX_LINE
  // scanned resumes the newline search where the previous one stopped, so bytes already searched
  // are not searched again.
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t newline = buffer_.find('\n', scanned);
    // A line comes back at a line feed, or at end of input while a partial or skipped line
    // remains: "a\r\nb" then end of input gives "a", then "b".
    if (newline != std::string::npos || (eof_ && (start_ < buffer_.size() || skipping))) {
      // The last line may end without a line feed.
      const std::size_t end = newline == std::string::npos ? buffer_.size() : newline;
      Line line;
      line.too_long = skipping;
      if (!skipping) {
        line.text.assign(buffer_, start_, end - start_);
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      }
      // start_ moves past the line feed, and a buffer that is fully consumed is reset so that it
      // does not grow.
      start_ = newline == std::string::npos ? buffer_.size() : newline + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      return line;
    }
    // At end of input with nothing left, this call and every later one return no line.
    if (eof_) return std::nullopt;
    // Consumed lines are erased first, so the size check sees only the current partial line.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // The partial line's bytes are dropped and the rest up to the next line feed is discarded;
    // that line comes back with too_long set and empty text.
    if (buffer_.size() > MAX_LINE) {
      skipping = true;
      buffer_.clear();
    }
    scanned = buffer_.size();

    char chunk[1 << 16];
    const ssize_t n = ::read(input_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

Result<void> StdioTransport::write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Windows writes at most UINT_MAX bytes a call; the loop writes the rest.
    const auto chunk =
        static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, std::numeric_limits<unsigned>::max()));
    const ssize_t n = ::write(output_fd_, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // A write of zero bytes would loop for ever, so it fails.
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

boost::asio::awaitable<Result<std::optional<Incoming>>> StdioTransport::receive() {
  auto read = runtime::spawn_blocking([this] { return read_line(); });
  Result<std::optional<Line>> line = co_await std::move(read);
  if (!line) co_return std::unexpected(std::move(line.error()));
  if (!*line) co_return std::optional<Incoming>();
  // Lines that are too long or do not parse come back as Malformed rather than as failures, so the
  // session continues with the next line.
  if ((*line)->too_long) co_return Incoming{Malformed{fmt::format("line longer than {} bytes", MAX_LINE)}, 0};
  std::expected<Message, std::string> message = parse_message((*line)->text);
  if (!message) co_return Incoming{Malformed{std::move(message.error())}, 0};
  co_return Incoming{std::move(*message), 0};
}

boost::asio::awaitable<Result<void>> StdioTransport::send(const Message& message, std::uint64_t) {
  std::string line = write_message(message);
  line += '\n';
  // The task owns the line and uses this, so the transport must outlive the await.
  auto write = runtime::spawn_blocking([this, line = std::move(line)] { return write_all(line); });
  co_return co_await std::move(write);
}

}  // namespace qm::mcp
