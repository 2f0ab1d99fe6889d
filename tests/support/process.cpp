// The parts of the child process helper both systems share; the rest is in
// process_posix.cpp and process_windows.cpp.
#include "tests/support/process.hpp"

#include <cstdlib>
#include <stdexcept>

#include "tests/support/process_output.hpp"

namespace qm::test {

namespace detail {

// Appends under the lock and wakes every waiter, so read_line and wait_ended recheck their
// conditions.
void ProcessOutput::append(int which, std::string_view bytes) {
  std::lock_guard lock(m_);
  streams_[which].data.append(bytes);
  cv_.notify_all();
}

void ProcessOutput::end(int which) {
  std::lock_guard lock(m_);
  streams_[which].eof = true;
  cv_.notify_all();
}

bool ProcessOutput::ended() const {
  std::lock_guard lock(m_);
  return streams_[OUT_STREAM].eof && streams_[ERR_STREAM].eof;
}

bool ProcessOutput::wait_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  return cv_.wait_until(lock, deadline, [&] { return streams_[OUT_STREAM].eof && streams_[ERR_STREAM].eof; });
}

// Takes complete lines in order by moving the taken offset past each line feed; data stays in
// place, so text() still returns everything. After the end, a tail without a line feed is returned
// once, then each call gives nullopt; e.g. "a\nb" then end gives "a", "b", nullopt.
std::optional<std::string> ProcessOutput::read_line(int which, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  Stream& s = streams_[which];
  std::optional<std::string> line;
  // The predicate sets line as it succeeds; on a time-out, or at the end with nothing left, line
  // stays empty.
  cv_.wait_for(lock, timeout, [&] {
    std::size_t nl = s.data.find('\n', s.taken);
    if (nl != std::string::npos) {
      line = s.data.substr(s.taken, nl - s.taken);
      s.taken = nl + 1;
      return true;
    }
    if (s.eof) {
      if (s.taken < s.data.size()) {
        line = s.data.substr(s.taken);
        s.taken = s.data.size();
      }
      return true;
    }
    return false;
  });
  return line;
}

std::string ProcessOutput::text(int which) const {
  std::lock_guard lock(m_);
  return streams_[which].data;
}

}  // namespace detail

std::optional<std::string> Process::read_stdout_line(std::chrono::milliseconds timeout) {
  return output().read_line(detail::ProcessOutput::OUT_STREAM, timeout);
}

std::optional<std::string> Process::read_stderr_line(std::chrono::milliseconds timeout) {
  return output().read_line(detail::ProcessOutput::ERR_STREAM, timeout);
}

std::string Process::stdout_text() const { return output().text(detail::ProcessOutput::OUT_STREAM); }

std::string Process::stderr_text() const { return output().text(detail::ProcessOutput::ERR_STREAM); }

Outcome run(const std::string& program, SpawnOptions options, std::string_view input,
            std::chrono::milliseconds timeout) {
  // One deadline covers both the write and the wait, although the write alone may use up the full
  // timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Process p = Process::start(program, std::move(options));
  if (!input.empty()) p.write_stdin(input, timeout);
  p.close_stdin();
  Outcome o;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped at zero so that a deadline already spent still checks for an exit once.
  auto exit = p.wait(std::max(left, std::chrono::milliseconds(0)));
  if (!exit) {
    o.timed_out = true;
    // After a time-out the whole group is killed and given 5 more seconds; if it is still
    // unreaped, exit keeps Exit's defaults (code -1, signal 0).
    p.kill_group();
    exit = p.wait(5s);
  }
  o.exit = exit.value_or(Exit{});
  o.out = p.stdout_text();
  o.err = p.stderr_text();
  return o;
}

std::string binary() {
  const char* b = std::getenv("QM_BINARY");
  // An empty value counts as unset.
  if (b == nullptr || *b == '\0') throw std::runtime_error("QM_BINARY is not set");
  return b;
}

}  // namespace qm::test
