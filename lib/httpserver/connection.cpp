#include "lib/httpserver/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <exception>
#include <sstream>

#include <fmt/format.h>

#include "lib/httpserver/deadline.hpp"
#include "lib/httpserver/h2_session.hpp"

namespace qm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

// The status line and fields of an answer, as they go on the wire.
std::string header_text(const bhttp::response_header<>& head) {
  std::ostringstream os;
  os << head;
  return std::move(os).str();
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// Framing the parser lets through but RFC 9112 refuses: a Transfer-Encoding
// whose final coding is not chunked hides the body's length (what follows
// would be read as the next request), and a request may name one Host only.
bool is_badly_framed(const Parser& parser) {
  const auto& head = parser.get();
  bool hidden_length = head.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked();
  return hidden_length || head.count(bhttp::field::host) > 1;
}

// A body that breaks its own framing (a bad chunk size, say) is the client's
// fault; a connection that ended or stalled, or the size limit, is not.
bool is_body_framing_error(const boost::system::error_code& ec) {
  static const auto& parse_errors = bhttp::make_error_code(bhttp::error::bad_chunk).category();
  return ec.category() == parse_errors && ec != bhttp::error::body_limit && ec != bhttp::error::partial_message &&
         ec != bhttp::error::end_of_stream;
}

std::string authority_of(std::string_view target) {
  auto scheme_end = target.find("://");
  if (target.starts_with('/') || scheme_end == std::string_view::npos) return {};
  auto rest = target.substr(scheme_end + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

class ConnectionImpl;

class H1Body : public BodyReader {
 public:
  H1Body(std::weak_ptr<ConnectionImpl> conn, std::shared_ptr<Parser> parser)
      : conn_(std::move(conn)), parser_(std::move(parser)) {}
  asio::awaitable<Result<std::string>> read_all() override;

 private:
  std::weak_ptr<ConnectionImpl> conn_;
  std::shared_ptr<Parser> parser_;
};

class ConnectionImpl : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  // A limit that runs out closes the socket, which ends the operation
  // waiting on it.
  ConnectionImpl(tcp::socket socket, std::shared_ptr<const Handler> app, ServerLimits limits)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor(),
                  [this] {
                    boost::system::error_code ignored;
                    socket_.close(ignored);
                  }),
        app_(std::move(app)),
        limits_(limits) {}

  asio::any_io_executor executor() override { return socket_.get_executor(); }

  void begin_shutdown() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (self->h2_) {
        self->h2_->go_away();
      } else if (self->idle_) {
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);
      }
    });
  }

  asio::awaitable<void> run() override {
    auto mode = co_await detect();
    deadline_.disarm();
    if (mode == Mode::h2) {
      // The HTTP/2 session takes the socket: its stream tasks may outlive
      // this connection.
      h2_ = std::make_shared<H2Session>(std::move(socket_), app_, limits_);
      auto data = buffer_.data();
      std::string_view initial(static_cast<const char*>(data.data()), data.size());
      if (closing_) h2_->go_away();
      // Named first: the co_await note in lib/runtime/runtime.hpp.
      auto h2_run = h2_->run(std::string(initial));
      co_await std::move(h2_run);
      h2_.reset();
    } else if (mode == Mode::h1) {
      co_await serve_h1();
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  friend class H1Body;
  enum class Mode { closed, h1, h2 };

  // Reads until the bytes received tell an HTTP/2 preface from anything else.
  // The first byte must come within first_byte_time, the rest of a preface
  // within header_time.
  asio::awaitable<Mode> detect() {
    deadline_.arm(limits_.first_byte_time);
    for (;;) {
      auto data = buffer_.data();
      std::string_view got(static_cast<const char*>(data.data()), data.size());
      auto n = std::min(got.size(), H2_PREFACE.size());
      if (got.substr(0, n) != H2_PREFACE.substr(0, n)) co_return Mode::h1;
      if (n == H2_PREFACE.size()) co_return Mode::h2;
      if (closing_) co_return Mode::closed;
      auto [ec, read] = co_await socket_.async_read_some(buffer_.prepare(4096), as_tuple_awaitable);
      if (ec || closing_) co_return Mode::closed;
      if (buffer_.size() == 0) deadline_.arm(limits_.header_time);
      buffer_.commit(read);
    }
  }

  asio::awaitable<void> serve_h1() {
    for (;;) {
      idle_ = true;
      if (closing_) co_return;
      if (buffer_.size() == 0) {
        auto limit = deadline_.scope(limits_.idle_time);
        auto [ec, read] = co_await socket_.async_read_some(buffer_.prepare(4096), as_tuple_awaitable);
        if (ec || closing_) co_return;
        buffer_.commit(read);
      }
      auto parser = std::make_shared<Parser>();
      parser->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
      parser->body_limit(limits_.body_bytes);
      deadline_.arm(limits_.header_time);
      auto [ec, header_size] = co_await bhttp::async_read_header(socket_, buffer_, *parser, as_tuple_awaitable);
      deadline_.disarm();
      if (closing_) co_return;
      if (ec) {
        if (ec != bhttp::error::end_of_stream && !deadline_.expired()) {
          int status = ec == bhttp::error::header_limit ? 431 : 400;
          co_await write_refusal(status);
        }
        co_return;
      }
      idle_ = false;
      if (is_badly_framed(*parser)) {
        co_await write_refusal(400);
        co_return;
      }

      auto& head = parser->get();
      Request req;
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      req.authority = authority_of(req.target);
      for (const auto& field : head) req.headers.add(std::string(field.name_string()), std::string(field.value()));
      req.body = std::make_shared<H1Body>(weak_from_this(), parser);
      unsigned version = head.version();
      bool wants_keep_alive = head.keep_alive();

      Response res;
      try {
        res = co_await (*app_)(req);
      } catch (const std::exception&) {
        res = Response::empty(500);
      }
      if (body_badly_framed_) {
        co_await write_refusal(400);
        co_return;
      }
      // An unread body would be taken for the next request: close instead.
      bool keep = wants_keep_alive && !closing_ && parser->is_done();
      bool head_only = req.method == "HEAD";
      auto writing = write_response(std::move(res), version, keep, head_only);
      bool ok = co_await std::move(writing);
      if (!ok || !keep) co_return;
    }
  }

  asio::awaitable<void> write_refusal(int status) {
    bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(status), 11};
    msg.keep_alive(false);
    msg.prepare_payload();
    auto head = header_text(msg.base());
    auto writing = write_all(asio::buffer(head));
    co_await std::move(writing);
  }

  // Writes the answer; false when the connection cannot go on.
  // `head_only`: the answer to HEAD, whose length is announced but whose
  // body is not sent.
  asio::awaitable<bool> write_response(Response res, unsigned version, bool& keep, bool head_only) {
    if (head_only && res.stream) {
      res.stream = nullptr;
      keep = false;
    }
    if (!res.stream) {
      auto writing = write_whole(std::move(res), version, keep, head_only);
      co_return co_await std::move(writing);
    }
    auto writing = write_streamed(std::move(res), version, keep);
    co_return co_await std::move(writing);
  }

  // An answer whose body is known: header and body in one write.
  asio::awaitable<bool> write_whole(Response res, unsigned version, bool keep, bool head_only) {
    bhttp::response<bhttp::string_body> msg;
    msg.version(version);
    msg.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers.fields()) msg.insert(name, value);
    msg.body() = std::move(res.body);
    msg.keep_alive(keep);
    msg.prepare_payload();
    if (head_only) msg.body().clear();
    auto head = header_text(msg.base());
    std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(msg.body())};
    auto writing = write_all(both);
    auto ec = co_await std::move(writing);
    co_return !ec;
  }

  // A streamed answer: chunked on HTTP/1.1, up to the close on HTTP/1.0.
  asio::awaitable<bool> write_streamed(Response res, unsigned version, bool& keep) {
    bool chunked = version >= 11;
    if (!chunked) keep = false;
    bhttp::response<bhttp::empty_body> msg;
    msg.version(version);
    msg.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers.fields()) msg.insert(name, value);
    msg.keep_alive(keep);
    if (chunked) msg.chunked(true);
    // The header waits for the first chunk and the end rides with the last
    // chunk when the stream says so: a short answer leaves in one write.
    std::string out = header_text(msg.base());
    bool end_sent = false;

    auto watch = watch_peer();
    bool ended = false;
    for (;;) {
      // The peer may have left while a chunk was being written.
      if (watch->peer_gone) break;
      std::optional<BodyChunk> chunk;
      try {
        auto next = asio::co_spawn(socket_.get_executor(), res.stream(),
                                   asio::bind_cancellation_slot(watch->gone.slot(), asio::use_awaitable));
        chunk = co_await std::move(next);
      } catch (const std::exception&) {
        break;
      }
      if (watch->peer_gone) break;
      if (!chunk) {
        ended = true;
        break;
      }
      if (chunk->bytes.empty() && !chunk->last) continue;
      bool drained = chunk->last;
      if (chunked) {
        if (!chunk->bytes.empty()) {
          out += fmt::format("{:x}\r\n", chunk->bytes.size());
          out += chunk->bytes;
          out += "\r\n";
        }
        if (drained) out += LAST_CHUNK;
      } else {
        out += chunk->bytes;
      }
      auto writing = write_all(asio::buffer(out));
      auto ec = co_await std::move(writing);
      out.clear();
      if (ec) break;
      if (drained) {
        ended = true;
        end_sent = chunked;
        break;
      }
    }
    watch->active = false;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    if (watch->peer_gone) co_return false;
    if (ended && chunked && !end_sent) out += LAST_CHUNK;
    // A header still waiting goes out even when the stream failed.
    if (!out.empty()) {
      auto writing = write_all(asio::buffer(out));
      if (co_await std::move(writing)) co_return false;
    }
    co_return ended;
  }

  template <class Buffers>
  asio::awaitable<boost::system::error_code> write_all(Buffers buffers) {
    return write_with_progress(socket_, buffers, deadline_, limits_.stalled_write);
  }

  struct PeerWatch {
    asio::cancellation_signal gone;
    bool active = true;
    bool peer_gone = false;
  };

  // Notices a peer that closes while an answer streams, so the stream's
  // producer is cancelled instead of waiting for its next write to fail.
  // Bytes of a pipelined request end the watch without consuming them.
  std::shared_ptr<PeerWatch> watch_peer() {
    auto watch = std::make_shared<PeerWatch>();
    asio::co_spawn(
        socket_.get_executor(),
        [self = shared_from_this(), watch]() -> asio::awaitable<void> {
          auto& socket = self->socket_;
          for (;;) {
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple_awaitable);
            if (!watch->active) co_return;
            if (!ec) {
              // Readiness can be stale: only a peek tells an end from nothing.
              char byte;
              boost::system::error_code pec;
              socket.non_blocking(true, pec);
              auto n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, pec);
              if (pec == asio::error::would_block || pec == asio::error::try_again) continue;
              if (!pec && n > 0) co_return;  // a pipelined request, read later
            }
            watch->peer_gone = true;
            watch->gone.emit(asio::cancellation_type::terminal);
            co_return;
          }
        },
        asio::detached);
    return watch;
  }

  tcp::socket socket_;
  Deadline deadline_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Handler> app_;
  ServerLimits limits_;
  std::shared_ptr<H2Session> h2_;
  bool closing_ = false;
  bool idle_ = true;
  // Set by a body read that found the framing broken: the answer is 400.
  bool body_badly_framed_ = false;
};

asio::awaitable<Result<std::string>> H1Body::read_all() {
  auto conn = conn_.lock();
  if (!conn) co_return fail("connection closed");
  if (!parser_->is_done()) {
    auto expect = parser_->get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      auto head = header_text(cont.base());
      auto writing = conn->write_all(asio::buffer(head));
      auto ec = co_await std::move(writing);
      if (ec) co_return fail(ec.message());
    }
  }
  // Piece by piece, so that the limit is on a pause, not on the whole body.
  while (!parser_->is_done()) {
    auto limit = conn->deadline_.scope(conn->limits_.body_stall_time);
    auto [ec, n] = co_await bhttp::async_read_some(conn->socket_, conn->buffer_, *parser_, as_tuple_awaitable);
    if (conn->deadline_.expired()) co_return fail(std::string(BODY_STALLED));
    if (ec) {
      if (is_body_framing_error(ec)) conn->body_badly_framed_ = true;
      co_return fail(ec.message());
    }
  }
  co_return std::move(parser_->get().body());
}

}  // namespace

std::shared_ptr<Connection> make_connection(tcp::socket socket, std::shared_ptr<const Handler> app,
                                            ServerLimits limits) {
  return std::make_shared<ConnectionImpl>(std::move(socket), std::move(app), limits);
}

}  // namespace qm::http
