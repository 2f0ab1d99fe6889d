/*
 * Test helpers that speak HTTP at the byte level: free functions build HTTP/1.1 requests, HTTP/2
 * frames and HPACK blocks, and RawConnection sends them over a blocking loopback TCP socket and
 * parses replies. Every read goes through fill, which polls once until a deadline and appends what
 * arrives to buf_; read_line and read_exact take bytes from the front of buf_, and the head,
 * chunk, body and h2 frame readers build on them, so bytes left over by one call are seen by the
 * next. Once eof_ is set it stays set. Loopback port helpers, a server-sent event parser and a
 * command runner sit alongside.
 */
#include "tests/raw_http/raw_http.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace qm::test {

namespace {

#ifdef _WIN32
constexpr int SOCK_CLOEXEC = 0;  // Windows sockets are not inherited unless asked
constexpr int MSG_NOSIGNAL = 0;  // and a closed peer raises no signal
constexpr int SHUT_WR = SD_SEND;
// The descriptor is kept as an int throughout and cast back to SOCKET only at the Winsock call.
int close_socket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
int poll_socket(pollfd* p, int timeout_ms) { return ::WSAPoll(p, 1, timeout_ms); }
std::string socket_error() { return std::to_string(::WSAGetLastError()); }

// Winsock needs its start-up call before the first socket.
const bool winsock_started = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
int close_socket(int fd) { return ::close(fd); }
int poll_socket(pollfd* p, int timeout_ms) { return ::poll(p, 1, timeout_ms); }
std::string socket_error() { return std::strerror(errno); }
#endif

// std::ranges::equal also compares lengths, so "Content-Type" matches "content-type" but "Content"
// does not.
bool iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Only spaces and tabs are stripped, at both ends; a value of all blanks becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Linear search in received order, so with duplicate headers the first one wins.
std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

// Headers go out exactly as given; Content-Length is appended after them only for a non-empty
// body, e.g. body "abc" adds "Content-Length: 3", and nothing checks whether the caller already
// sent one.
std::string build_request(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  for (const auto& [n, v] : headers) out += fmt::format("{}: {}\r\n", n, v);
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

RawConnection::RawConnection(std::uint16_t port, bool ipv6) {
  fd_ = static_cast<int>(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The error text is read before closing, since the close call can overwrite the pending error
  // code.
  if (rc != 0) {
    std::string why = socket_error();
    close_socket(fd_);
    throw std::runtime_error(fmt::format("connect to port {} failed: {}", port, why));
  }
}

namespace {

// A socket bound to 127.0.0.1 at a port of the system's choice, and that port.
int bound_socket(std::uint16_t& port) {
  int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) throw std::runtime_error("socket failed");
#ifdef _WIN32
  // Held as a Windows server holds its port: under Wine a port bound
  // without this is taken by a later exclusive bind.
  int one = 1;
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
#endif
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back the port actually chosen.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string why = socket_error();
    close_socket(fd);
    throw std::runtime_error("bind to 127.0.0.1 failed: " + why);
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

LoopbackListener::LoopbackListener() {
  fd_ = bound_socket(port_);
  // Backlog of 1 and no accept anywhere: the port counts as taken, but connections queue and are
  // never served.
  if (::listen(fd_, 1) != 0) {
    close_socket(fd_);
    throw std::runtime_error("listen failed: " + socket_error());
  }
}

LoopbackListener::~LoopbackListener() { close_socket(fd_); }

std::uint16_t free_port() {
  std::uint16_t port = 0;
  // The socket is closed right away, so the port is only free at that moment; another process may
  // take it before the caller binds.
  close_socket(bound_socket(port));
  return port;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close_socket(fd_);
}

RawConnection::RawConnection(RawConnection&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), eof_(o.eof_) {}

// Returns false on the first send that reports an error or sends nothing; bytes already sent stay
// sent.
bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Winsock takes an int length; the loop sends the rest.
    auto chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), std::numeric_limits<int>::max()));
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE; the failure comes back
    // as a return value instead.
    auto n = ::send(fd_, bytes.data(), chunk, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// Returns true only when new bytes were appended; false means time-out, poll failure or end of
// connection, and only the last sets eof_.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already passed returns false without polling; a deadline less than a millisecond
  // away polls with a zero timeout.
  if (left.count() < 0) return false;
  pollfd p{};
  p.fd = fd_;
  p.events = POLLIN;
  if (poll_socket(&p, static_cast<int>(left.count())) <= 0) return false;
  char tmp[16 * 1024];
  auto n = ::recv(fd_, tmp, sizeof tmp, 0);
  // Zero (orderly close) and a negative value (error) are both treated as the end of the
  // connection.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawConnection::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Lines end at CRLF only; a bare LF stays inside the line, and the CRLF is removed from buf_
    // but not returned.
    auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// With n of 0 this returns an empty string at once without touching the socket.
std::optional<std::string> RawConnection::read_exact(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::optional<RawResponse> RawConnection::read_head(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto status_line = read_line(deadline);
    if (!status_line) return std::nullopt;
    RawResponse r;
    // "HTTP/1.1 200 OK"
    if (status_line->size() < 12) return std::nullopt;
    r.status = std::stoi(status_line->substr(9, 3));
    for (;;) {
      auto line = read_line(deadline);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      // A header line without a colon makes the whole head fail, leaving the rest of that response
      // in buf_.
      if (colon == std::string::npos) return std::nullopt;
      r.headers.emplace_back(line->substr(0, colon), std::string(trim(std::string_view(*line).substr(colon + 1))));
    }
    // A 1xx response is skipped and the next status line is read against the same deadline, so
    // "100 Continue" then "200 OK" yields the 200.
    if (r.status >= 100 && r.status < 200) continue;  // interim answers
    return r;
  }
}

std::optional<std::string> RawConnection::read_chunk(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto size_line = read_line(deadline);
  if (!size_line) return std::nullopt;
  // Base 16 with parsing stopping at the first non-hex character, so "1a" and "1a;ext=x" both give
  // 26.
  std::size_t size = std::stoul(*size_line, nullptr, 16);
  if (size == 0) {
    // Trailers, then the blank line.
    for (;;) {
      auto line = read_line(deadline);
      // Trailer lines are read and dropped until the blank line; a time-out here still counts as
      // the last chunk.
      if (!line || line->empty()) break;
    }
    return std::string();
  }
  auto data = read_exact(size, deadline);
  // The CRLF after the chunk data is consumed and discarded without checking that it is empty.
  if (!data || !read_line(deadline)) return std::nullopt;
  return data;
}

std::optional<std::string> RawConnection::read_body(const RawResponse& head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Transfer-Encoding chunked takes precedence over Content-Length; only the exact value "chunked"
  // is recognised, not a list such as "gzip, chunked".
  if (auto te = head.header("transfer-encoding"); te && iequal(*te, "chunked")) {
    std::string body;
    for (;;) {
      // Each chunk gets what is left of the one shared deadline, so the whole body, not each
      // chunk, is bound by timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto chunk = read_chunk(left);
      if (!chunk) return std::nullopt;
      if (chunk->empty()) return body;
      body += *chunk;
    }
  }
  if (auto cl = head.header("content-length")) return read_exact(std::stoul(*cl), deadline);
  // No length given: read until the peer closes; a time-out before that returns nothing and keeps
  // the bytes in buf_.
  while (fill(deadline)) {
  }
  if (!eof_) return std::nullopt;
  return std::exchange(buf_, {});
}

// The head and the body each get their own timeout, so a whole response may take up to twice
// timeout.
std::optional<RawResponse> RawConnection::read_response(std::chrono::milliseconds timeout) {
  auto head = read_head(timeout);
  if (!head) return std::nullopt;
  auto body = read_body(*head, timeout);
  if (!body) return std::nullopt;
  head->body = std::move(*body);
  return head;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // Bytes that arrive are dropped each round; only a time-out without end of connection makes
    // this false.
    if (!fill(deadline) && !eof_) return false;
    buf_.clear();
  }
  return true;
}

// The connection is closed when this returns, whatever the result.
std::optional<RawResponse> exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.send(request)) return std::nullopt;
  return c.read_response(timeout);
}

namespace {
// Calls f(field, value) for every line of every event; f("", "") at an event's end.
template <class F>
void each_sse_line(std::string_view text, F f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline still counts as a line; the text is consumed in full either
    // way.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      f("", "");
      continue;
    }
    // Lines starting with a colon are comments and are skipped; a line without a colon is a field
    // with an empty value.
    if (line.starts_with(':')) continue;
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    // Only one leading space is removed, so "data:  x" yields " x".
    if (value.starts_with(' ')) value.remove_prefix(1);
    f(field, value);
  }
}
}  // namespace

// An event is emitted only at a blank line, so data after the last blank line is not returned, and
// events whose joined data is empty are dropped.
std::vector<std::string> sse_data(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> data;
  each_sse_line(text, [&](std::string_view field, std::string_view value) {
    if (field.empty()) {
      if (data && !data->empty()) out.push_back(*data);
      data.reset();
    } else if (field == "data") {
      // Several data lines of one event are joined with newlines: "data: a\ndata: b\n\n" gives
      // "a\nb".
      if (data) *data += "\n";
      else data.emplace();
      *data += value;
    }
  });
  return out;
}

// Every id line is collected, including ids of events not yet ended by a blank line.
std::vector<std::string> sse_ids(std::string_view text) {
  std::vector<std::string> out;
  each_sse_line(text, [&](std::string_view field, std::string_view value) {
    if (field == "id") out.emplace_back(value);
  });
  return out;
}

namespace h2 {

namespace {

// Writes the low `bytes` bytes of n, most significant first: n 0x010203 with 3 bytes gives 01 02
// 03.
void put_number(std::string& out, std::uint32_t n, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
}

}  // namespace

// The nine-byte HTTP/2 frame header: 24-bit payload length, type, flags, then the 32-bit stream
// id.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  put_number(out, static_cast<std::uint32_t>(payload.size()), 3);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put_number(out, stream, 4);
  out += payload;
  return out;
}

std::string preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings) {
  std::string payload;
  for (auto [id, value] : settings) {
    put_number(payload, id, 2);
    put_number(payload, value, 4);
  }
  // The fixed client preface followed by a SETTINGS frame on stream 0, each setting taking six
  // bytes.
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(SETTINGS, 0, 0, payload);
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  put_number(payload, increment, 4);
  return frame(WINDOW_UPDATE, 0, stream, payload);
}

std::uint32_t number_at_start(std::string_view payload) {
  std::uint32_t n = 0;
  // Reads up to four bytes big-endian; a shorter payload yields a number from just the bytes
  // present, and an empty one gives 0.
  for (std::size_t i = 0; i < 4 && i < payload.size(); ++i) n = (n << 8) | static_cast<unsigned char>(payload[i]);
  return n;
}

namespace {

// An HPACK string: no Huffman coding, the length as a 7-bit prefix integer.
void hpack_string(std::string& out, std::string_view s) {
  std::size_t n = s.size();
  // Lengths up to 126 fit in one byte; 127 and above use the prefix continuation. For 300: byte
  // 127, then 173 leaves 0xAD (45 plus the continue bit) and 1, decoded as 127 + 45 + 1×128.
  if (n < 127) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(127);
    for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7F) | 0x80);
    out += static_cast<char>(n);
  }
  out += s;
}

}  // namespace

std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                    const std::vector<std::pair<std::string, std::string>>& headers, bool end_stream) {
  // Pseudo-headers come first as HPACK requires, with scheme and authority fixed; caller headers
  // follow in their order.
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", std::string(method)}, {":scheme", "http"}, {":path", std::string(path)}, {":authority", "127.0.0.1"}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  std::string block;
  for (const auto& [name, value] : fields) {
    // Neither names nor values enter the dynamic table, so every block decodes alone regardless of
    // earlier frames.
    block += '\0';  // literal field without indexing, new name
    hpack_string(block, name);
    hpack_string(block, value);
  }
  return frame(HEADERS, END_HEADERS | (end_stream ? END_STREAM : 0), stream, block);
}

std::optional<Frame> read_frame(RawConnection& c, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Header and payload share one deadline, so a frame whose payload arrives late fails as a whole.
  auto head = c.read_exact(9, deadline);
  if (!head) return std::nullopt;
  auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*head)[i])); };
  Frame f;
  std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  f.type = static_cast<std::uint8_t>(byte(3));
  f.flags = static_cast<std::uint8_t>(byte(4));
  // The top bit of the stream id is reserved and masked off.
  f.stream = ((byte(5) & 0x7F) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
  auto payload = c.read_exact(length, deadline);
  if (!payload) return std::nullopt;
  f.payload = std::move(*payload);
  return f;
}

}  // namespace h2

std::string run_command(const std::string& cmd) {
  std::string out;
#ifdef _WIN32
  // Programs of the Linux side cannot be run from here (tests/windows).
  (void)cmd;
  return out;
#endif
  // Output is read in 4 KiB pieces until fread returns 0; the command's exit status is not
  // reported.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace qm::test
