// A cleartext HTTP/2 connection driven by nghttp2's server session
// (internal to the listener). Everything runs on the connection's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/httpserver/deadline.hpp"
#include "lib/httpserver/message.hpp"
#include "lib/httpserver/server.hpp"
#include "lib/runtime/event.hpp"

struct nghttp2_session;

namespace qm::http {

struct H2Stream;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // The session owns the socket: the tasks of its streams may outlive
  // run() and still touch it (closed by then).
  H2Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> app, ServerLimits limits);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Serves the connection, then closes the socket; `initial` holds the
  // bytes already read (the preface and whatever followed it).
  boost::asio::awaitable<void> run(std::string initial);

  // Announces that no new streams are taken; the connection closes when
  // the open ones are done.
  void go_away();

  // nghttp2 callbacks, public for the C trampolines.
  int on_begin_headers(std::int32_t stream_id);
  int on_header(std::int32_t stream_id, std::string_view name, std::string_view value);
  int on_request_headers(std::int32_t stream_id, bool end_stream);
  int on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len);
  int on_end_stream(std::int32_t stream_id);
  int on_stream_close(std::int32_t stream_id);
  int on_window_update(std::int32_t stream_id);
  int on_frame_sent(std::int32_t stream_id, bool end_stream);
  long read_body_chunk(std::int32_t stream_id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

 private:
  boost::asio::awaitable<void> reader(std::string pending);
  boost::asio::awaitable<void> writer();
  // Tells an idle connection GOAWAY, or looks again when it may be idle.
  void check_idle();
  // The stream's answer waits for the client to open its flow-control
  // window (the stream's or the connection's).
  bool window_closed(const H2Stream& stream);
  // Resets a stream whose answer the client has stopped taking.
  void on_write_stalled(H2Stream& stream);
  boost::asio::awaitable<void> serve_stream(std::shared_ptr<H2Stream> stream);
  boost::asio::awaitable<std::optional<BodyChunk>> next_chunk(const std::shared_ptr<H2Stream>& stream,
                                                              const Response& res);
  // Hands the stream's queued answer bytes to nghttp2.
  void send(H2Stream& stream);
  void kick();
  void kill();

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const Handler> app_;
  ServerLimits limits_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::shared_ptr<runtime::Event> write_wake_;
  // The socket takes no byte of what the writer has for stalled_write.
  Deadline write_deadline_;
  // A header block is begun and not finished within header_time.
  Deadline header_deadline_;
  std::int32_t header_block_stream_ = 0;  // 0: no header block open
  Deadline idle_deadline_;
  // Since when no stream has been open.
  Deadline::clock::time_point quiet_since_ = Deadline::clock::now();
  bool going_away_ = false;
  bool dead_ = false;
};

}  // namespace qm::http
