#include "lib/httpserver/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "lib/runtime/event.hpp"
#include "lib/text/ascii.hpp"

namespace qm::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}

struct H2Stream {
  H2Stream(std::int32_t stream_id, asio::any_io_executor ex, std::function<void(H2Stream&)> on_write_stalled)
      : id(stream_id),
        wake(runtime::Event::make(ex)),
        body_deadline(ex, [this] { wake->notify(); }),
        write_deadline(ex, [this, stalled = std::move(on_write_stalled)] { stalled(*this); }) {}
  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool header_overflow = false;
  bool headers_done = false;  // a request is in progress on the stream
  // Wakes the stream's task: body bytes arrived, the answer's bytes went
  // out, or the stream closed.
  std::shared_ptr<runtime::Event> wake;

  // The request body as it arrives.
  std::string body;
  bool remote_closed = false;  // END_STREAM received
  bool body_overflow = false;
  bool body_taken = false;
  Deadline body_deadline;  // armed while the body is awaited

  // The answer's body, drained by nghttp2's data source.
  std::string out;
  std::size_t out_pos = 0;
  bool out_eof = false;
  bool closed = false;
  Deadline write_deadline;  // armed while answer bytes wait to go out
  // The answer was last queued or taken, or the client opened its window.
  Deadline::clock::time_point last_progress = Deadline::clock::now();
  asio::cancellation_signal cancel;  // stops a streamed answer's producer
};

namespace {

// Done with: the stream's tasks are told and its answer's buffer freed at
// once (its task may hold it a little longer). A whole request body stays
// for the handler, which may still be about to read it.
void end_stream(H2Stream& s) {
  s.closed = true;
  s.cancel.emit(asio::cancellation_type::terminal);
  s.wake->notify();
  s.body_deadline.disarm();
  s.write_deadline.disarm();
  std::string().swap(s.out);
  s.out_pos = 0;
  if (!s.remote_closed) std::string().swap(s.body);
}

H2Session& self_of(void* user_data) { return *static_cast<H2Session*>(user_data); }

int begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return self_of(user).on_begin_headers(frame->hd.stream_id);
}

int header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return self_of(user).on_header(frame->hd.stream_id, {reinterpret_cast<const char*>(name), namelen},
                                 {reinterpret_cast<const char*>(value), valuelen});
}

int frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
    return self_of(user).on_request_headers(frame->hd.stream_id, end_stream);
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream)
    return self_of(user).on_end_stream(frame->hd.stream_id);
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) return self_of(user).on_window_update(frame->hd.stream_id);
  return 0;
}

int data_chunk_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                  void* user) {
  return self_of(user).on_data(stream_id, data, len);
}

int stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  return self_of(user).on_stream_close(stream_id);
}

int frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  return self_of(user).on_frame_sent(frame->hd.stream_id, frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
}

ssize_t data_read_cb(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source*, void* user) {
  return self_of(user).read_body_chunk(stream_id, buf, length, flags);
}

class H2Body : public BodyReader {
 public:
  // Weak: the stream holds the request that holds this reader.
  H2Body(std::weak_ptr<H2Stream> stream, std::chrono::milliseconds stall_time)
      : stream_(std::move(stream)), stall_time_(stall_time) {}

  asio::awaitable<Result<std::string>> read_all() override {
    auto stream = stream_.lock();
    if (!stream) co_return fail("stream closed before the end of its body");
    auto& s = *stream;
    // Pushed back by every piece that arrives (on_data).
    s.body_deadline.arm(stall_time_);
    while (!s.remote_closed && !s.body_overflow && !s.closed && !s.body_deadline.expired()) {
      co_await s.wake->wait();
    }
    bool stalled = s.body_deadline.expired();
    s.body_deadline.disarm();
    if (s.body_overflow) co_return fail("body limit exceeded");
    if (stalled && !s.remote_closed) co_return fail(std::string(BODY_STALLED));
    if (!s.remote_closed) co_return fail("stream closed before the end of its body");
    s.body_taken = true;
    co_return std::move(s.body);
  }

 private:
  std::weak_ptr<H2Stream> stream_;
  std::chrono::milliseconds stall_time_;
};

}  // namespace

H2Session::H2Session(tcp::socket socket, std::shared_ptr<const Handler> app, ServerLimits limits)
    : socket_(std::move(socket)),
      app_(std::move(app)),
      limits_(limits),
      write_wake_(runtime::Event::make(socket_.get_executor())),
      write_deadline_(socket_.get_executor(),
                      [this] {
                        // Closed, not only cancelled: the peer sees the end
                        // even where the stuck send does not complete.
                        kill();
                        boost::system::error_code ignored;
                        socket_.close(ignored);
                      }),
      header_deadline_(socket_.get_executor(),
                       [this] {
                         // The header block stops every other frame of the
                         // connection: end it once this GOAWAY is out.
                         if (dead_) return;
                         nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
                         kick();
                       }),
      idle_deadline_(socket_.get_executor(), [this] { check_idle(); }) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, begin_headers_cb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, header_cb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, frame_recv_cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, data_chunk_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, stream_close_cb);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, frame_send_cb);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_max_send_header_block_length(opt, limits_.header_bytes);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.h2_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.header_bytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

asio::awaitable<void> H2Session::run(std::string initial) {
  using namespace asio::experimental::awaitable_operators;
  idle_deadline_.arm(limits_.idle_time);
  auto all = reader(std::move(initial)) && writer();
  co_await std::move(all);
  kill();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

bool H2Session::window_closed(const H2Stream& s) {
  auto window = std::min(nghttp2_session_get_stream_remote_window_size(session_, s.id),
                         nghttp2_session_get_remote_window_size(session_));
  return window <= 0;
}

// A connection without a request in progress for idle_time is told GOAWAY,
// which closes it once its streams are done. A stream whose answer waits
// on a closed window is no request in progress: it counts as idle from its
// last progress. Once told, the streams left end by their own limits.
void H2Session::check_idle() {
  if (dead_ || going_away_) return;
  auto since = quiet_since_;
  for (const auto& [id, s] : streams_) {
    if (!s->headers_done) continue;  // a header block: header_time
    if (!s->write_deadline.armed() || !window_closed(*s)) {
      idle_deadline_.arm(limits_.idle_time);  // busy: look again then
      return;
    }
    since = std::max(since, s->last_progress);
  }
  if (Deadline::clock::now() - since >= limits_.idle_time) go_away();
  else idle_deadline_.arm_at(since + limits_.idle_time);
}

void H2Session::go_away() {
  if (dead_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

void H2Session::kick() { write_wake_->notify(); }

// Ends the connection: every stream is told, the socket closed.
void H2Session::kill() {
  if (dead_) return;
  dead_ = true;
  for (auto& [id, s] : streams_) end_stream(*s);
  streams_.clear();
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  kick();
}

asio::awaitable<void> H2Session::reader(std::string pending) {
  auto self = shared_from_this();
  std::vector<char> buf(16 * 1024);
  for (;;) {
    if (!pending.empty()) {
      auto rv =
          nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size());
      pending.clear();
      if (rv < 0) {
        kill();
        co_return;
      }
      // Frames of other streams wait behind a header block until it ends.
      if (header_block_stream_ == 0) header_deadline_.disarm();
      else if (!header_deadline_.armed()) header_deadline_.arm(limits_.header_time);
      kick();
    }
    // The writer decides when the session is done and closes the socket.
    if (dead_) co_return;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), as_tuple_awaitable);
    if (ec || dead_) {
      kill();
      co_return;
    }
    pending.assign(buf.data(), n);
  }
}

asio::awaitable<void> H2Session::writer() {
  auto self = shared_from_this();
  std::string out;
  for (;;) {
    if (dead_) co_return;
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        kill();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty()) {
      auto writing = write_with_progress(socket_, asio::buffer(out), write_deadline_, limits_.stalled_write);
      auto ec = co_await std::move(writing);
      if (ec) {
        kill();
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // Done (after GOAWAY, the last stream has closed): end the reader too.
      kill();
      co_return;
    }
    co_await write_wake_->wait();
  }
}

int H2Session::on_begin_headers(std::int32_t stream_id) {
  auto s = std::make_shared<H2Stream>(stream_id, socket_.get_executor(), [weak = weak_from_this()](H2Stream& stream) {
    if (auto self = weak.lock()) self->on_write_stalled(stream);
  });
  streams_[stream_id] = s;
  header_block_stream_ = stream_id;
  return 0;
}

int H2Session::on_header(std::int32_t stream_id, std::string_view name, std::string_view value) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  s.header_bytes += name.size() + value.size() + 32;
  if (s.header_bytes > limits_.header_bytes) {
    s.header_overflow = true;
    return 0;
  }
  auto& req = s.request;
  if (name == ":method") req.method = value;
  else if (name == ":path") req.target = value;
  else if (name == ":authority") req.authority = value;
  else if (!name.starts_with(':')) req.headers.add(std::string(name), std::string(value));
  return 0;
}

int H2Session::on_request_headers(std::int32_t stream_id, bool end_stream) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  if (end_stream) s->remote_closed = true;
  s->headers_done = true;
  if (header_block_stream_ == stream_id) header_block_stream_ = 0;
  if (s->header_overflow) {
    nghttp2_nv nva[] = {{(std::uint8_t*)":status", (std::uint8_t*)"431", 7, 3, NGHTTP2_NV_FLAG_NONE}};
    nghttp2_submit_response(session_, stream_id, nva, 1, nullptr);
    kick();
    return 0;
  }
  s->request.body = std::make_shared<H2Body>(s, limits_.body_stall_time);
  asio::co_spawn(socket_.get_executor(), serve_stream(s), asio::detached);
  return 0;
}

int H2Session::on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  if (s.body_taken || s.body_overflow) return 0;
  if (s.body.size() + len > limits_.body_bytes) {
    s.body_overflow = true;
    std::string().swap(s.body);
    s.wake->notify();
    return 0;
  }
  s.body.append(reinterpret_cast<const char*>(data), len);
  if (s.body_deadline.armed()) s.body_deadline.arm(limits_.body_stall_time);
  return 0;
}

int H2Session::on_end_stream(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  it->second->remote_closed = true;
  it->second->wake->notify();
  return 0;
}

int H2Session::on_stream_close(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  streams_.erase(it);
  // nghttp2 resets a stream whose header block it refuses half-way.
  if (header_block_stream_ == stream_id) header_block_stream_ = 0;
  end_stream(*s);
  quiet_since_ = Deadline::clock::now();
  check_idle();
  return 0;
}

// An opened window is progress for the streams it lets send again.
int H2Session::on_window_update(std::int32_t stream_id) {
  auto now = Deadline::clock::now();
  auto opened = [&](H2Stream& s) {
    if (!s.write_deadline.armed()) return;
    s.write_deadline.arm(limits_.stalled_write);
    s.last_progress = now;
  };
  if (stream_id == 0) {
    for (auto& [id, s] : streams_) opened(*s);
  } else if (auto it = streams_.find(stream_id); it != streams_.end()) {
    opened(*it->second);
  }
  return 0;
}

// A stream that waits its turn behind others, or behind a socket that takes
// nothing (the writer's own limit), is not stalled; one whose window stays
// closed is reset, and the connection goes on.
void H2Session::on_write_stalled(H2Stream& s) {
  if (dead_ || s.closed) return;
  if (!window_closed(s)) {
    s.write_deadline.arm(limits_.stalled_write);
    return;
  }
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
  end_stream(s);
  kick();
}

int H2Session::on_frame_sent(std::int32_t stream_id, bool end_stream) {
  if (!end_stream) return 0;
  auto it = streams_.find(stream_id);
  // The answer is complete while the client is still sending a body nobody
  // reads: stop it rather than take the rest.
  if (it != streams_.end() && !it->second->remote_closed)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

long H2Session::read_body_chunk(std::int32_t stream_id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  auto& s = *it->second;
  auto n = std::min(length, s.out.size() - s.out_pos);
  std::memcpy(buf, s.out.data() + s.out_pos, n);
  s.out_pos += n;
  if (n > 0) {
    s.last_progress = Deadline::clock::now();
    s.write_deadline.arm(limits_.stalled_write);
  }
  if (s.out_pos == s.out.size()) {
    std::string().swap(s.out);
    s.out_pos = 0;
    if (s.out_eof) {
      s.write_deadline.disarm();
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<long>(n);
    }
    s.write_deadline.disarm();
    s.wake->notify();  // the stream's task may take the next chunk
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<long>(n);
}

void H2Session::send(H2Stream& s) {
  if (dead_ || s.closed) return;
  s.last_progress = Deadline::clock::now();
  if (!s.write_deadline.armed()) s.write_deadline.arm(limits_.stalled_write);
  nghttp2_session_resume_data(session_, s.id);
  kick();
}

// The next chunk of a streamed answer, nothing at its end or when it fails.
asio::awaitable<std::optional<BodyChunk>> H2Session::next_chunk(const std::shared_ptr<H2Stream>& s,
                                                                const Response& res) {
  try {
    // Named first: the co_await note in lib/runtime/runtime.hpp.
    auto next = asio::co_spawn(socket_.get_executor(), res.stream(),
                               asio::bind_cancellation_slot(s->cancel.slot(), asio::use_awaitable));
    co_return co_await std::move(next);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<void> H2Session::serve_stream(std::shared_ptr<H2Stream> s) {
  auto self = shared_from_this();
  Response res;
  try {
    res = co_await (*app_)(s->request);
  } catch (const std::exception&) {
    res = Response::empty(500);
  }
  if (dead_ || s->closed) co_return;

  // A streamed answer's first chunk is taken before its HEADERS are
  // submitted, so that both leave in one write; the end rides with the
  // last chunk when the stream says it is the last.
  auto take = [&](std::optional<BodyChunk> chunk) {
    if (chunk) s->out += chunk->bytes;
    if (!chunk || chunk->last) s->out_eof = true;
  };
  if (res.stream) {
    auto first = next_chunk(s, res);
    auto chunk = co_await std::move(first);
    if (dead_ || s->closed) co_return;
    take(std::move(chunk));
  }

  std::vector<std::string> names, values;
  std::string status = std::to_string(res.status);
  names.push_back(":status");
  values.push_back(status);
  for (const auto& [name, value] : res.headers.fields()) {
    names.push_back(text::ascii_lowercase(name));
    values.push_back(value);
  }
  bool has_body = res.stream || !res.body.empty();
  if (!res.stream) {
    names.push_back("content-length");
    values.push_back(std::to_string(res.body.size()));
  }
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i < names.size(); ++i) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(names[i].data()), reinterpret_cast<std::uint8_t*>(values[i].data()),
                   names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = data_read_cb;
  if (!res.stream) {
    s->out = std::move(res.body);
    s->out_eof = true;
  }
  if (nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), has_body ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    kick();
    co_return;
  }
  send(*s);

  while (!s->out_eof) {
    // The next chunk is asked for once this one has gone: a client that
    // does not read holds one chunk, not the whole answer.
    while (!s->out.empty() && !dead_ && !s->closed) {
      co_await s->wake->wait();
    }
    if (dead_ || s->closed) co_return;
    auto next = next_chunk(s, res);
    auto chunk = co_await std::move(next);
    if (dead_ || s->closed) co_return;
    take(std::move(chunk));
    send(*s);
  }
}

}  // namespace qm::http
