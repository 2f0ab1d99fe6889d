/*
 * Keeps the table of HTTP sessions and, for each one, the bridge between the HTTP side and a
 * Session worker. send_request and send_message put an Incoming on the session's bounded channel,
 * and HttpTransport::receive hands it to the Session. HttpTransport::send passes the worker's
 * output to deliver. deliver pushes it onto the EventStream numbered by its route, or onto the
 * newest standalone stream for route 0. A request's stream stays in active_ until its answer
 * arrives, then in finished_ until age or the byte budget purges it, so resume can replay it from
 * a Last-Event-Id. close runs once: it finishes every stream, closes the channel so the worker
 * sees end of input, wakes the reaper and removes the session from its manager.
 */
#include "lib/mcp/session_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "lib/crypto/crypto.hpp"
#include "lib/mcp/session.hpp"
#include "lib/mcp/transport.hpp"

namespace qm::mcp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Completions yield a tuple carrying the error code instead of throwing, so a closed channel or a
// cancelled timer arrives as a value.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// last_activity_ holds a raw tick count so that it fits in a std::atomic<int64_t>, and from_ticks
// rebuilds the same time_point from it.
std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point from_ticks(std::int64_t n) { return Clock::time_point(Clock::duration(n)); }

bool is_answer(const Message& message) {
  return std::holds_alternative<Response>(message) || std::holds_alternative<ErrorResponse>(message);
}

// The id (its write_id) of the request a notifications/cancelled names.
std::optional<std::string> cancelled_request(const Incoming& incoming) {
  const auto* message = std::get_if<Message>(&incoming.item);
  const auto* notification = message ? std::get_if<Notification>(message) : nullptr;
  if (!notification || notification->method != "notifications/cancelled" || !notification->params)
    return std::nullopt;
  const json::Value* id = notification->params->find("requestId");
  if (id == nullptr) return std::nullopt;
  // Converted with write_id so that it compares equal to the request_id that send_request stored.
  return write_id(*id);
}

// The waiters were swapped out under the stream's lock and are called here without it, so a
// callback that reenters the stream cannot deadlock; waiters whose owners are gone are skipped.
void call_all(std::vector<std::weak_ptr<std::function<void()>>> waiters) {
  for (auto& w : waiters) {
    if (auto f = w.lock()) (*f)();
  }
}

}  // namespace

std::string new_session_id() {
  unsigned char b[16];
  if (!crypto::random_bytes(b)) {
    // The CSPRNG is not seeded: no id could be trusted to be unguessable.
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The 16 bytes become 8-4-4-4-12 groups of lower-case hex, 36 characters in all.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// ---- EventStream

EventStream::EventStream(std::uint64_t number, bool primed) : number_(number), primed_(primed) {
  // The priming event is written by each reader (it carries the reader's
  // reconnection hint); its slot keeps the indexes of later events.
  if (primed) events_.emplace_back();
}

void EventStream::push(std::string_view json, bool last) {
  std::vector<std::weak_ptr<std::function<void()>>> waiters;
  {
    std::lock_guard lock(m_);
    // Once a stream is finished, later pushes are dropped, so an answer that comes after a
    // cancellation never follows it.
    if (finished_) return;
    // The index is the event's slot in events_. On a primed stream the first message takes index
    // 1, so stream 7 gives "id: 7/1".
    events_.push_back(fmt::format("id: {}/{}\ndata: {}\n\n", number_, events_.size(), json));
    bytes_ += events_.back().size();
    if (last) {
      finished_ = true;
      finished_at_ = Clock::now();
    }
    // Each push wakes every waiter once and empties the list; a reader that wants more registers
    // again through take.
    waiters.swap(waiters_);
  }
  call_all(std::move(waiters));
}

void EventStream::finish() {
  std::vector<std::weak_ptr<std::function<void()>>> waiters;
  {
    std::lock_guard lock(m_);
    // A second finish, or a finish after a last push, keeps the first finished_at_ and wakes
    // nobody.
    if (finished_) return;
    finished_ = true;
    finished_at_ = Clock::now();
    waiters.swap(waiters_);
  }
  call_all(std::move(waiters));
}

bool EventStream::finished() const {
  std::lock_guard lock(m_);
  return finished_;
}

std::size_t EventStream::bytes() const {
  std::lock_guard lock(m_);
  return bytes_;
}

Clock::time_point EventStream::finished_at() const {
  std::lock_guard lock(m_);
  return finished_at_;
}

EventStream::Taken EventStream::take(std::size_t from, const std::shared_ptr<std::function<void()>>& wake) {
  std::lock_guard lock(m_);
  Taken t;
  // On a primed stream slot 0 is an empty string, so take(0) adds no text for it.
  for (std::size_t i = from; i < events_.size(); ++i) t.text += events_[i];
  // max keeps next at from when from lies past the end, as with a resume point beyond the last
  // event.
  t.next = std::max(from, events_.size());
  // A finished stream that still has unread events reports finished but not done until those
  // events are taken.
  t.done = finished_ && t.text.empty();
  t.finished = finished_;
  // The wake is registered only when the caller has to wait. Expired entries are pruned first, and
  // the comparison by pointer keeps one entry per callback.
  if (t.text.empty() && !finished_ && wake) {
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    bool known = std::ranges::any_of(waiters_, [&](const auto& w) { return w.lock() == wake; });
    if (!known) waiters_.push_back(wake);
  }
  return t;
}

// ---- the worker's transport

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
    // Any error, including the channel closed by close, is returned as end of input, so
    // Session::run stops serving.
    if (ec) co_return std::optional<Incoming>{};
    // Any message counts here, so the reaper stops applying initialize_wait once the worker has
    // taken one.
    session_->mark_initialize_received();
    session_->touch();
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

// ---- HttpSession

HttpSession::HttpSession(std::string id, std::weak_ptr<SessionManager> manager, asio::any_io_executor executor,
                         SessionLimits limits)
    : id_(std::move(id)),
      manager_(std::move(manager)),
      executor_(executor),
      limits_(limits),
      queue_(std::make_shared<Queue>(executor, limits.queue)),
      created_(Clock::now()),
      last_activity_(ticks(created_)) {}

HttpSession::~HttpSession() = default;

void HttpSession::start(std::shared_ptr<ServerHandler> handler) {
  auto self = shared_from_this();
  auto transport = std::make_shared<HttpTransport>(self, queue_);
  // Answers to requests still running when the session ends have nowhere to go.
  auto session = std::make_shared<Session>(transport, std::move(handler), SessionOptions{false});
  // The handler captures self and session, so both stay alive until run finishes; however run
  // ends, the session then closes and leaves the table.
  asio::co_spawn(executor_, session->run(), [self, session](std::exception_ptr, Result<void>) { self->close(); });
  // The reaper gets its own strand, so its timer and the cancel that the wake posts are
  // serialized.
  auto reaper = asio::make_strand(executor_);
  asio::co_spawn(reaper, reap(), asio::detached);
}

// Ends the session when it has been idle too long, or when its worker never
// got its initialize request.
asio::awaitable<void> HttpSession::reap() {
  auto self = shared_from_this();
  // The timer is shared so that the wake can hold it weakly; after reap returns and the timer is
  // gone, a late wake does nothing.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(m_);
    reaper_wake_ = std::make_shared<std::function<void()>>(
        [weak = std::weak_ptr(timer)] {
          if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
        });
    // A close that ran before reaper_wake_ was set had no wake to call, so the reaper checks here
    // and stops.
    if (closed_) co_return;
  }
  for (;;) {
    if (closed()) co_return;
    auto now = Clock::now();
    // touch moves last_activity_ forward without waking the timer. Each expiry recomputes the
    // deadline and waits again if activity came in. With idle 300 s and last activity 10 s after
    // creation, idle_end lies 310 s after creation.
    auto idle_end = from_ticks(last_activity_.load()) + limits_.idle;
    if (now >= idle_end) break;
    auto deadline = idle_end;
    // Until the worker takes a message, the earlier deadline applies. With the defaults and no
    // message, the timer fires 60 s after creation and the session closes.
    if (!initialize_received_.load()) {
      auto init_end = created_ + limits_.initialize_wait;
      if (now >= init_end) break;
      deadline = std::min(deadline, init_end);
    }
    timer->expires_at(deadline);
    // Expiry and a cancel from the wake are treated alike: the loop re-evaluates.
    auto [ec] = co_await timer->async_wait(as_tuple_awaitable);
    (void)ec;
  }
  close();
}

void HttpSession::touch() {
  auto now = Clock::now();
  last_activity_.store(ticks(now));
  std::lock_guard lock(m_);
  // Each touch also drops the finished streams that are too old or beyond the byte budget.
  purge_finished_locked(now);
}

void HttpSession::mark_initialize_received() { initialize_received_.store(true); }

void HttpSession::purge_finished_locked(Clock::time_point now) {
  std::erase_if(finished_, [&](const auto& s) { return now - s->finished_at() >= limits_.resumable; });
  // Newest last: keep the newest answers within the byte budget.
  std::size_t kept = 0;
  // Walks from newest to oldest, summing sizes, and stops at the first stream that takes the sum
  // past the budget; that stream and all older ones go. With a 256 KiB budget and 100 KiB streams
  // A, B, C (oldest first), the sums run C 100, B 200, A 300 KiB, so only A is erased. A newest
  // stream that is over the budget on its own erases them all.
  auto newest_dropped = std::find_if(finished_.rbegin(), finished_.rend(), [&](const auto& s) {
    kept += s->bytes();
    return kept > limits_.resumable_bytes;
  });
  // base() points one past the stream found, so the erase includes it; when nothing is found it is
  // rend, whose base is begin, and nothing is erased.
  finished_.erase(finished_.begin(), newest_dropped.base());
  std::erase_if(standalone_, [](const auto& w) { return w.expired(); });
}

std::shared_ptr<EventStream> HttpSession::open_stream_locked(bool primed, std::string request_id) {
  // Numbers start at 1 and are shared by answer and standalone streams, so 0 never names a stream
  // and serves as the route of messages that have none.
  auto stream = std::make_shared<EventStream>(next_stream_++, primed);
  active_.emplace(stream->number(), Answering{stream, std::move(request_id)});
  return stream;
}

asio::awaitable<Result<std::shared_ptr<EventStream>>> HttpSession::send_request(Message request, bool primed) {
  std::shared_ptr<EventStream> stream;
  {
    std::lock_guard lock(m_);
    if (closed_) co_return fail("session closed");
    // The stream is registered before the request is queued, so an answer cannot reach deliver
    // before its stream exists. std::get requires the message to hold a Request.
    stream = open_stream_locked(primed, write_id(std::get<Request>(request).id));
  }
  touch();
  // Named first: g++ 12 destroys temporaries of a co_await expression too early.
  Incoming incoming{std::move(request), stream->number()};
  boost::system::error_code no_error;
  // Waits while the channel holds limits.queue messages. The stream's number travels as the route
  // that deliver uses to find the stream.
  auto [ec] = co_await queue_->channel.async_send(no_error, std::move(incoming), as_tuple_awaitable);
  if (ec) {
    std::lock_guard lock(m_);
    // Removes the entry so that a request that was never queued leaves no open stream behind.
    active_.erase(stream->number());
    co_return fail("session closed");
  }
  co_return stream;
}

void HttpSession::end_cancelled(std::string_view request_id) {
  std::vector<std::shared_ptr<EventStream>> ended;
  {
    std::lock_guard lock(m_);
    // Every entry with this id ends, so running requests that share an id all end together.
    std::erase_if(active_, [&](const auto& entry) {
      if (entry.second.request_id != request_id) return false;
      ended.push_back(entry.second.stream);
      return true;
    });
  }
  // Ended streams enter neither finished_ nor standalone_, so resume no longer finds them; they
  // are finished outside the lock because finish wakes readers.
  for (auto& stream : ended) stream->finish();
}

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
  std::lock_guard lock(m_);
  auto stream = std::make_shared<EventStream>(next_stream_++, primed);
  // After close the stream comes back already finished and untracked, so its reader ends at once
  // instead of waiting.
  if (closed_) stream->finish();
  else standalone_.push_back(stream);
  return stream;
}

std::expected<ResumePoint, std::string> HttpSession::resume(std::string_view last_event_id) {
  touch();
  auto slash = last_event_id.find('/');
  std::uint64_t number = 0, index = 0;
  auto parse = [](std::string_view s, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Each part must be non-empty decimal digits that fill the whole part; a sign, spaces or a
    // value beyond the uint64 range are rejected.
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  if (slash == std::string_view::npos || !parse(last_event_id.substr(0, slash), number) ||
      !parse(last_event_id.substr(slash + 1), index))
    return std::unexpected(fmt::format("invalid event id {}", last_event_id));
  std::lock_guard lock(m_);
  std::shared_ptr<EventStream> stream;
  if (auto it = active_.find(number); it != active_.end()) stream = it->second.stream;
  for (const auto& s : finished_) {
    if (s->number() == number) stream = s;
  }
  for (const auto& w : standalone_) {
    if (auto s = w.lock(); s && s->number() == number) stream = s;
  }
  if (!stream) return std::unexpected(fmt::format("stream {} is no longer available", number));
  // The client has seen the event it names, so sending resumes at the next index: "7/3" gives
  // stream 7 from index 4.
  return ResumePoint{stream, static_cast<std::size_t>(index) + 1};
}

void HttpSession::deliver(const Message& message, std::uint64_t route) {
  // Touches first, so stale finished streams are purged before another may be added.
  touch();
  std::string json = write_message(message);
  std::shared_ptr<EventStream> target;
  bool last = false;
  {
    std::lock_guard lock(m_);
    if (route != 0) {
      auto it = active_.find(route);
      // Its stream has ended: the request was cancelled.
      if (it == active_.end()) return;
      target = it->second.stream;
      // Only a response or an error ends the stream; other messages on this route travel on it
      // before the answer.
      last = is_answer(message);
      if (last) {
        // The answered stream moves from active_ to finished_ with the newest last, the order that
        // purge_finished_locked relies on.
        finished_.push_back(target);
        active_.erase(it);
      }
    } else {
      // Messages the server starts on its own go to the newest GET stream.
      for (auto it = standalone_.rbegin(); it != standalone_.rend() && !target; ++it) target = it->lock();
    }
  }
  if (target) target->push(json, last);
}

void HttpSession::close() {
  std::vector<std::shared_ptr<EventStream>> streams;
  std::shared_ptr<std::function<void()>> reaper_wake;
  {
    std::lock_guard lock(m_);
    // Only the first call acts; close is reached from the worker's end, the reaper, eviction and
    // SessionManager::close.
    if (closed_) return;
    // Set first, so send_request and open_standalone add nothing after the tables are cleared.
    closed_ = true;
    for (auto& [n, answering] : active_) streams.push_back(answering.stream);
    for (auto& w : standalone_) {
      if (auto s = w.lock()) streams.push_back(s);
    }
    active_.clear();
    standalone_.clear();
    // Finished streams go too, so nothing of a closed session stays resumable.
    finished_.clear();
    reaper_wake = std::move(reaper_wake_);
  }
  for (auto& s : streams) s->finish();
  // Closing the channel ends the worker's receive and fails sends that are waiting in send_request
  // or send_message.
  queue_->channel.close();
  if (reaper_wake) (*reaper_wake)();
  // An evicted session is already out of the table, so for it this erases nothing.
  if (auto manager = manager_.lock()) manager->remove(id_);
}

bool HttpSession::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

// ---- SessionManager

SessionManager::SessionManager(asio::any_io_executor executor, SessionLimits limits)
    : executor_(std::move(executor)), limits_(limits) {}

std::shared_ptr<HttpSession> SessionManager::create(std::shared_ptr<ServerHandler> handler) {
  std::shared_ptr<HttpSession> session;
  std::shared_ptr<HttpSession> evicted;
  {
    std::unique_lock lock(m_);
    // The empty check keeps min_element off an empty table; with max_sessions 0 the table then
    // holds one session at a time.
    if (!sessions_.empty() && sessions_.size() >= limits_.max_sessions) {
      // The smallest tick count marks the oldest activity, which is the session idle the longest.
      auto longest_idle = std::ranges::min_element(
          sessions_, {}, [](const auto& entry) { return entry.second->last_activity_.load(); });
      evicted = longest_idle->second;
      sessions_.erase(longest_idle);
    }
    std::string id;
    // A repeated id is drawn again, so ids in the table stay unique.
    do {
      id = new_session_id();
    } while (sessions_.contains(id));
    // weak_from_this is empty unless a shared_ptr owns the manager, and a session without its
    // manager never leaves the table through close.
    session = std::make_shared<HttpSession>(id, weak_from_this(), executor_, limits_);
    sessions_.emplace(id, session);
  }
  // Out of the lock: closing takes it to remove the session.
  if (evicted) evicted->close();
  session->start(std::move(handler));
  return session;
}

std::shared_ptr<HttpSession> SessionManager::find(std::string_view id) const {
  std::shared_lock lock(m_);
  // The transparent IdHash and equal_to<> allow lookup by string_view without building a string.
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  return it->second;
}

void SessionManager::close(std::string_view id) {
  // find releases its shared lock before close, which takes the lock exclusively in remove.
  if (auto session = find(id)) session->close();
}

void SessionManager::remove(const std::string& id) {
  std::unique_lock lock(m_);
  sessions_.erase(id);
}

}  // namespace qm::mcp
