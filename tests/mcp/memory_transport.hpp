// A transport over memory for session tests: lines fed by the test are read
// as messages, written messages are collected as lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/mcp/transport.hpp"

namespace qm::test {

class MemoryTransport : public mcp::Transport {
 public:
  // A line to read; close_input() ends the input once all are read.
  void feed(std::string line);
  void close_input();
  void fail_reads(std::string message);   // the next read fails
  void fail_writes(std::string message);  // every write from now on fails

  // Waits until at least `n` lines were written; gives all written so far.
  std::vector<std::string> wait_for_output(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<std::string> output();

  boost::asio::awaitable<Result<std::optional<mcp::Incoming>>> receive() override;
  boost::asio::awaitable<Result<void>> send(const mcp::Message& message, std::uint64_t route) override;

 private:
  std::optional<std::string> next_line();  // blocks; nothing at the end

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> input_;
  bool closed_ = false;
  std::optional<std::string> read_failure_;
  std::optional<std::string> write_failure_;
  std::vector<std::string> output_;
};

}  // namespace qm::test
