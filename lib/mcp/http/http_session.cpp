#include "lib/mcp/http/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "lib/mcp/session.hpp"
#include "lib/mcp/transport.hpp"

namespace qm::mcp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point from_ticks(std::int64_t n) { return Clock::time_point(Clock::duration(n)); }

bool is_answer(const Message& message) {
  return std::holds_alternative<Response>(message) || std::holds_alternative<ErrorResponse>(message);
}

// The id (its write_id) of the request a notifications/cancelled names.
std::optional<std::string> cancelled_request(const Incoming& incoming) {
  const auto* message = std::get_if<Message>(&incoming.item);
  const auto* notification = message ? std::get_if<Notification>(message) : nullptr;
  if (!notification || notification->method != "notifications/cancelled" || !notification->params) return std::nullopt;
  const json::Value* id = notification->params->find("requestId");
  if (id == nullptr) return std::nullopt;
  return write_id(*id);
}

}  // namespace

struct HttpSession::Queue {
  explicit Queue(asio::any_io_executor ex, std::size_t size) : channel(ex, size) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Incoming)> channel;
};

namespace {

// Carries a session's messages between the HTTP side and its Session.
class HttpTransport final : public Transport {
 public:
  HttpTransport(std::shared_ptr<HttpSession> session, std::shared_ptr<HttpSession::Queue> queue)
      : session_(std::move(session)), queue_(std::move(queue)) {}

  asio::awaitable<Result<std::optional<Incoming>>> receive() override {
    auto [ec, incoming] = co_await queue_->channel.async_receive(as_tuple_awaitable);
    if (ec) co_return std::optional<Incoming>{};
    // No touch here: the HTTP side touched the session when it handed the
    // message over, and the session may run on another worker that takes
    // it later, which would make an older exchange look the newer one.
    session_->mark_initialize_received();
    // Ended as the session takes the cancellation, so that an answer
    // delivered before it still reaches its stream.
    if (auto cancelled = cancelled_request(incoming)) session_->end_cancelled(*cancelled);
    co_return std::optional<Incoming>(std::move(incoming));
  }

  asio::awaitable<Result<void>> send(const Message& message, std::uint64_t route) override {
    // A client that went away does not stop the session: the events stay
    // for a resumption.
    session_->deliver(message, route);
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<HttpSession::Queue> queue_;
};

}  // namespace

HttpSession::HttpSession(std::string id, asio::any_io_executor executor, SessionLimits limits,
                         std::shared_ptr<ResumeBudget> budget, std::function<void()> on_close)
    : id_(std::move(id)),
      executor_(executor),
      limits_(limits),
      on_close_(std::move(on_close)),
      queue_(std::make_shared<Queue>(executor, limits.queue)),
      streams_(std::move(budget)),
      created_(Clock::now()),
      last_activity_(ticks(created_)) {}

HttpSession::~HttpSession() = default;

Clock::time_point HttpSession::last_activity() const { return from_ticks(last_activity_.load()); }

void HttpSession::start(std::shared_ptr<ServerHandler> handler) {
  auto self = shared_from_this();
  auto transport = std::make_shared<HttpTransport>(self, queue_);
  // Answers to requests still running when the session ends have nowhere to go.
  auto session = std::make_shared<Session>(transport, std::move(handler), SessionOptions{false});
  asio::co_spawn(executor_, session->run(), [self, session](std::exception_ptr, Result<void>) { self->close(); });
  auto reaper = asio::make_strand(executor_);
  asio::co_spawn(reaper, reap(), asio::detached);
}

// Ends the session when it has been idle too long, or when its worker never
// got its initialize request.
asio::awaitable<void> HttpSession::reap() {
  auto self = shared_from_this();
  auto wake = runtime::Event::make(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(m_);
    reaper_wake_ = wake;
  }
  // From here on a close wakes the reaper.
  for (;;) {
    if (closed()) co_return;
    auto now = Clock::now();
    auto idle_end = last_activity() + limits_.idle;
    if (now >= idle_end) break;
    auto deadline = idle_end;
    if (!initialize_received_.load()) {
      auto init_end = created_ + limits_.initialize_wait;
      if (now >= init_end) break;
      deadline = std::min(deadline, init_end);
    }
    (void)co_await wake->wait_until(deadline);
  }
  close();
}

void HttpSession::touch() { last_activity_.store(ticks(Clock::now())); }

void HttpSession::mark_initialize_received() { initialize_received_.store(true); }

asio::awaitable<Result<std::shared_ptr<EventStream>>> HttpSession::send_request(Message request, bool primed) {
  std::shared_ptr<EventStream> stream = streams_.open_answer(primed, write_id(std::get<Request>(request).id));
  if (!stream) co_return fail("session closed");
  touch();
  // Named first: the co_await note in lib/runtime/runtime.hpp.
  Incoming incoming{std::move(request), stream->number()};
  boost::system::error_code no_error;
  auto [ec] = co_await queue_->channel.async_send(no_error, std::move(incoming), as_tuple_awaitable);
  if (ec) {
    streams_.drop_answer(stream->number());
    co_return fail("session closed");
  }
  co_return stream;
}

void HttpSession::end_cancelled(std::string_view request_id) { streams_.end_answers(request_id); }

asio::awaitable<Result<void>> HttpSession::send_message(Message message) {
  if (closed()) co_return fail("session closed");
  touch();
  Incoming incoming{std::move(message), 0};
  boost::system::error_code no_error;
  auto [ec] = co_await queue_->channel.async_send(no_error, std::move(incoming), as_tuple_awaitable);
  if (ec) co_return fail("session closed");
  co_return Result<void>{};
}

std::shared_ptr<EventStream> HttpSession::open_standalone(bool primed) {
  touch();
  return streams_.open_standalone(primed);
}

std::expected<ResumePoint, std::string> HttpSession::resume(std::string_view last_event_id) {
  touch();
  auto slash = last_event_id.find('/');
  std::uint64_t number = 0, index = 0;
  auto parse = [](std::string_view s, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  // No event has the largest index, and the one after it would wrap round
  // to the stream's first event.
  if (slash == std::string_view::npos || !parse(last_event_id.substr(0, slash), number) ||
      !parse(last_event_id.substr(slash + 1), index) || index >= std::numeric_limits<std::size_t>::max())
    return std::unexpected(fmt::format("invalid event id {}", last_event_id));
  auto stream = streams_.find(number);
  if (!stream) return std::unexpected(fmt::format("stream {} is no longer available", number));
  return ResumePoint{stream, static_cast<std::size_t>(index) + 1};
}

void HttpSession::deliver(const Message& message, std::uint64_t route) {
  touch();
  streams_.deliver(route, write_message(message), route != 0 && is_answer(message));
}

void HttpSession::close() {
  if (!streams_.close()) return;
  std::weak_ptr<runtime::Event> reaper_wake;
  {
    std::lock_guard lock(m_);
    reaper_wake = std::move(reaper_wake_);
  }
  queue_->channel.close();
  if (auto e = reaper_wake.lock()) e->notify();
  if (on_close_) on_close_();
}

bool HttpSession::closed() const { return streams_.closed(); }

}  // namespace qm::mcp
