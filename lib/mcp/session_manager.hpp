// The in-memory sessions of the streamable-HTTP service: a table from
// session id to session, each session with its worker running the same
// Session code as stdio, its queue from the HTTP side, and the event streams
// its answers travel on (kept for resumption a while after they finish).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/mcp/handler.hpp"
#include "lib/mcp/message.hpp"
#include "lib/report/report.hpp"

namespace qm::mcp {

// Sessions the table holds at most; one client creating sessions without
// end must not hold the memory of all of them.
inline constexpr std::size_t MAX_SESSIONS = 10'000;

struct SessionLimits {
  // Nothing passed through the session for this long: it ends.
  std::chrono::milliseconds idle{300'000};
  // The worker has not received `initialize` this long after creation: it ends.
  std::chrono::milliseconds initialize_wait{60'000};
  // Messages from the HTTP side waiting for the worker; senders wait beyond.
  std::size_t queue = 16;
  // A finished answer stream stays resumable this long...
  std::chrono::milliseconds resumable{60'000};
  // ...unless the session's newer finished answers already hold this many
  // bytes: a busy session must not keep a minute of answers in memory.
  std::size_t resumable_bytes = 256 << 10;
  // A new session beyond this many ends the session idle the longest.
  std::size_t max_sessions = MAX_SESSIONS;
};

// The events of one server-sent-event stream: an answer stream or a stream
// opened by GET. Event ids are "{stream}/{index}". A primed stream opens
// with an event that carries only its id (index 0), so that a client can
// resume it before any message has arrived.
class EventStream {
 public:
  EventStream(std::uint64_t number, bool primed);

  std::uint64_t number() const { return number_; }
  bool primed() const { return primed_; }

  // Appends the event of one JSON-RPC message; `last` finishes the stream.
  void push(std::string_view json, bool last);
  void finish();
  bool finished() const;
  std::chrono::steady_clock::time_point finished_at() const;
  std::size_t bytes() const;

  // The events from index `from` on (their SSE text) and whether the stream
  // is finished with none after them. With none and not finished, `wake`
  // is called once on the next push or finish.
  struct Taken {
    std::string text;
    std::size_t next = 0;
    bool done = false;
    // Finished when taken: nothing follows `text`.
    bool finished = false;
  };
  Taken take(std::size_t from, const std::shared_ptr<std::function<void()>>& wake);

 private:
  const std::uint64_t number_;
  const bool primed_;
  mutable std::mutex m_;
  std::vector<std::string> events_;
  std::size_t bytes_ = 0;
  bool finished_ = false;
  std::chrono::steady_clock::time_point finished_at_{};
  std::vector<std::weak_ptr<std::function<void()>>> waiters_;
};

// Where a resumed stream picks up: the stream and the index of the first
// event to send again.
struct ResumePoint {
  std::shared_ptr<EventStream> stream;
  std::size_t from = 0;
};

class HttpSession;

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  // Workers run on `executor` (the runtime's io_context).
  explicit SessionManager(boost::asio::any_io_executor executor, SessionLimits limits = {});

  // A new session with a fresh id, in the table, its worker started.
  std::shared_ptr<HttpSession> create(std::shared_ptr<ServerHandler> handler);
  std::shared_ptr<HttpSession> find(std::string_view id) const;
  // Ends the session if it exists.
  void close(std::string_view id);

  const SessionLimits& limits() const { return limits_; }

 private:
  friend class HttpSession;
  void remove(const std::string& id);

  boost::asio::any_io_executor executor_;
  SessionLimits limits_;
  mutable std::shared_mutex m_;
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<HttpSession>, IdHash, std::equal_to<>> sessions_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::string id, std::weak_ptr<SessionManager> manager, boost::asio::any_io_executor executor,
              SessionLimits limits);
  ~HttpSession();

  const std::string& id() const { return id_; }

  // Opens the stream that will carry the answer to a request, then hands
  // the request to the worker (waiting while the queue is full). Fails when
  // the session can no longer take messages.
  boost::asio::awaitable<Result<std::shared_ptr<EventStream>>> send_request(Message request, bool primed);
  // Ends the answer streams of the requests with this id (its write_id):
  // a cancelled request gets no answer, so its stream would stay open.
  void end_cancelled(std::string_view request_id);
  // Hands a notification, response or error to the worker.
  boost::asio::awaitable<Result<void>> send_message(Message message);
  // A stream for messages the server starts on its own.
  std::shared_ptr<EventStream> open_standalone(bool primed);
  // The stream named by a Last-Event-Id, or why it cannot be resumed.
  std::expected<ResumePoint, std::string> resume(std::string_view last_event_id);

  // Ends the session: the worker stops, every stream finishes, the session
  // leaves the table.
  void close();
  bool closed() const;

  // For the worker's transport.
  struct Queue;
  void touch();
  void deliver(const Message& message, std::uint64_t route);
  void mark_initialize_received();

 private:
  void start(std::shared_ptr<ServerHandler> handler);
  boost::asio::awaitable<void> reap();
  void purge_finished_locked(std::chrono::steady_clock::time_point now);
  std::shared_ptr<EventStream> open_stream_locked(bool primed, std::string request_id);
  friend class SessionManager;

  const std::string id_;
  std::weak_ptr<SessionManager> manager_;
  boost::asio::any_io_executor executor_;
  SessionLimits limits_;
  std::shared_ptr<Queue> queue_;
  const std::chrono::steady_clock::time_point created_;
  std::atomic<std::int64_t> last_activity_;  // steady clock ticks
  std::atomic<bool> initialize_received_{false};

  mutable std::mutex m_;
  bool closed_ = false;
  std::uint64_t next_stream_ = 1;
  struct Answering {
    std::shared_ptr<EventStream> stream;
    std::string request_id;  // write_id of the request it answers
  };
  std::unordered_map<std::uint64_t, Answering> active_;
  std::vector<std::shared_ptr<EventStream>> finished_;
  std::vector<std::weak_ptr<EventStream>> standalone_;
  std::shared_ptr<std::function<void()>> reaper_wake_;
};

// A random UUID version 4, hyphenated, lower case.
std::string new_session_id();

}  // namespace qm::mcp
