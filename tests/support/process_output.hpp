// What a child wrote on its standard output and error, filled by the reader
// threads of the system's own half of tests/support/process.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::test::detail {

class ProcessOutput {
 public:
  static constexpr int OUT_STREAM = 0;
  static constexpr int ERR_STREAM = 1;

  void append(int which, std::string_view bytes);
  void end(int which);
  bool ended() const;  // both streams
  // Waits until both streams end or `deadline` passes.
  bool wait_ended(std::chrono::steady_clock::time_point deadline);

  std::optional<std::string> read_line(int which, std::chrono::milliseconds timeout);
  std::string text(int which) const;

 private:
  struct Stream {
    std::string data;
    std::size_t taken = 0;
    bool eof = false;
  };
  mutable std::mutex m_;
  std::condition_variable cv_;
  Stream streams_[2];
};

}  // namespace qm::test::detail
