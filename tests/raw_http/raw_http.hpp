// A small blocking HTTP/1.1 client over a plain socket, for tests that must
// send exactly the bytes they choose (bad bytes, missing headers, truncated
// requests) and see exactly what comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::test {

using namespace std::chrono_literals;

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (name without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Builds a request: the request line, the headers in the order given (each
// written byte for byte), Content-Length when there is a body, the body.
std::string build_request(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body = {});

class RawConnection {
 public:
  // Connects to 127.0.0.1 (or ::1) at `port`; throws on failure.
  explicit RawConnection(std::uint16_t port, bool ipv6 = false);
  ~RawConnection();
  RawConnection(RawConnection&& o) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes);
  // Closes the sending half only.
  void shutdown_send();

  // The status line and headers of the next response; nothing when the
  // connection ends first or nothing comes within `timeout`.
  std::optional<RawResponse> read_head(std::chrono::milliseconds timeout = 5s);
  // The body of the response whose head was read: by Content-Length, by
  // chunks, or up to the end of the connection. Nothing on time-out.
  std::optional<std::string> read_body(const RawResponse& head, std::chrono::milliseconds timeout = 5s);
  // The next chunk of a chunked body: its bytes, empty at the last chunk,
  // nothing on time-out or when the connection ends.
  std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = 5s);
  // A whole response.
  std::optional<RawResponse> read_response(std::chrono::milliseconds timeout = 5s);
  // True when the peer closes the connection within `timeout` (any bytes
  // still arriving are dropped).
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  // Exactly `n` bytes; nothing on time-out or when the connection ends.
  std::optional<std::string> read_exact(std::size_t n, std::chrono::steady_clock::time_point deadline);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// A socket listening on 127.0.0.1 at a port of the system's choice, which
// accepts nobody: a port in use.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on right now.
std::uint16_t free_port();

// One request on a fresh connection, and its whole response.
std::optional<RawResponse> exchange(std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds timeout = 5s);

// The data fields of the server-sent events in `text`, one per event that
// carries data.
std::vector<std::string> sse_data(std::string_view text);
// The ids of the events in `text`, in order.
std::vector<std::string> sse_ids(std::string_view text);

// HTTP/2 frames written and read by hand, for tests that must hold a stream
// half-open or reset it at once.
namespace h2 {

inline constexpr std::uint8_t DATA = 0x0, HEADERS = 0x1, RST_STREAM = 0x3, SETTINGS = 0x4, GOAWAY = 0x7,
                              WINDOW_UPDATE = 0x8;
inline constexpr std::uint8_t END_STREAM = 0x1, END_HEADERS = 0x4;
inline constexpr std::uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 0x4;
inline constexpr std::uint32_t CANCEL = 0x8;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {});
// The client's connection preface and its SETTINGS frame (identifier and
// value of each setting).
std::string preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {});
// Opens the flow-control window of a stream (0: of the connection).
std::string window_update(std::uint32_t stream, std::uint32_t increment);
// The first four bytes of a payload as a number: the error code of a
// RST_STREAM frame.
std::uint32_t number_at_start(std::string_view payload);
// A HEADERS frame (END_HEADERS, plus END_STREAM when `end_stream`) of a
// request to 127.0.0.1: the pseudo-headers, then `headers` as literals.
std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                    const std::vector<std::pair<std::string, std::string>>& headers, bool end_stream);
// The next frame; nothing on time-out or when the connection ends.
std::optional<Frame> read_frame(RawConnection& c, std::chrono::milliseconds timeout = 5s);

}  // namespace h2

// Runs a shell command (an outside HTTP client such as curl) and returns
// what it wrote on standard output.
std::string run_command(const std::string& cmd);

}  // namespace qm::test
