/*
 * Implements an in-memory transport that session tests drive from their own thread. receive()
 * blocks on a condition variable until the test feeds a line, closes the input or sets a read
 * failure. send() turns each message into a line and appends it to an output list that the test
 * can wait on. All state sits behind one mutex. Feeding, closing, failing reads and each
 * successful send notify changed_.
 */
#include "tests/mcp/memory_transport.hpp"

#include "lib/runtime/runtime.hpp"

namespace qm::test {

void MemoryTransport::feed(std::string line) {
  std::lock_guard lock(mutex_);
  input_.push_back(std::move(line));
  changed_.notify_all();
}

void MemoryTransport::close_input() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void MemoryTransport::fail_reads(std::string message) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(message);
  changed_.notify_all();
}

void MemoryTransport::fail_writes(std::string message) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(message);
}

std::vector<std::string> MemoryTransport::wait_for_output(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // wait_for also returns on timeout, so the result may hold fewer than n lines and callers must
  // check its size.
  changed_.wait_for(lock, timeout, [&] { return output_.size() >= n; });
  return output_;
}

std::vector<std::string> MemoryTransport::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

boost::asio::awaitable<Result<std::optional<mcp::Incoming>>> MemoryTransport::receive() {
  // Reads block like stdin does, so they go through the blocking pool too.
  struct Read {
    std::optional<std::string> line;
    std::optional<std::string> failure;
  };
  auto next = runtime::spawn_blocking([this] {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !input_.empty() || closed_ || read_failure_; });
    Read r;
    // A pending read failure takes priority over queued lines and is cleared as it is taken, so
    // only one read fails and lines still queued are read afterwards.
    if (read_failure_) {
      r.failure = std::exchange(read_failure_, std::nullopt);
    } else if (!input_.empty()) {
      r.line = std::move(input_.front());
      input_.pop_front();
    }
    return r;
  });
  Read read = co_await std::move(next);
  if (read.failure) co_return fail(*read.failure);
  // No failure and no line means the input is closed and drained, which is reported as an empty
  // optional rather than an error.
  if (!read.line) co_return std::optional<mcp::Incoming>();
  auto message = mcp::parse_message(*read.line);
  // A line that does not parse still arrives as a message (Malformed), so the read itself succeeds
  // and the session decides how to answer it.
  if (!message) co_return mcp::Incoming{mcp::Malformed{message.error()}, 0};
  co_return mcp::Incoming{std::move(*message), 0};
}

boost::asio::awaitable<Result<void>> MemoryTransport::send(const mcp::Message& message, std::uint64_t) {
  std::lock_guard lock(mutex_);
  // The failure is checked under the lock before anything is recorded, so a failed send leaves
  // output_ unchanged and wakes no waiter.
  if (write_failure_) co_return fail(*write_failure_);
  output_.push_back(mcp::write_message(message));
  changed_.notify_all();
  co_return Result<void>{};
}

}  // namespace qm::test
