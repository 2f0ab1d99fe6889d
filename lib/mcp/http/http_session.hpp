// One streamable-HTTP session: its worker running the same Session code as
// stdio, the queue of messages from the HTTP side, and the event streams its
// answers travel on. It ends when idle too long, when its worker never gets
// `initialize`, or when told to.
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
#include <string>
#include <string_view>

#include "lib/mcp/handler.hpp"
#include "lib/mcp/http/event_store.hpp"
#include "lib/mcp/message.hpp"
#include "lib/report/report.hpp"
#include "lib/runtime/event.hpp"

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
  // ...unless newer finished answers of all sessions together already hold
  // this many bytes: busy sessions must not keep a minute of answers in
  // memory, and a resumed stream is nearly always the newest one. Room for
  // the largest answer a tool gives (a page of issues, about 100 KiB).
  std::size_t resumable_bytes = 256 << 10;
  // A new session beyond this many ends the session idle the longest.
  std::size_t max_sessions = MAX_SESSIONS;
  // This long after a session ends, the memory freed meanwhile goes back to
  // the system: once for all the sessions that end within it.
  std::chrono::milliseconds return_memory{1'000};
};

// Where a resumed stream picks up: the stream and the index of the first
// event to send again.
struct ResumePoint {
  std::shared_ptr<EventStream> stream;
  std::size_t from = 0;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The worker runs on `executor` (a worker's io_context); finished answers
  // are kept within `budget`; `on_close` is called once, when the session
  // ends.
  HttpSession(std::string id, boost::asio::any_io_executor executor, SessionLimits limits,
              std::shared_ptr<ResumeBudget> budget, std::function<void()> on_close);
  ~HttpSession();

  const std::string& id() const { return id_; }
  std::chrono::steady_clock::time_point last_activity() const;

  // Starts the worker serving `handler`, and the watch that ends the
  // session. Called once, right after construction.
  void start(std::shared_ptr<ServerHandler> handler);

  // Opens the stream that will carry the answer to a request, then hands
  // the request to the worker (waiting while the queue is full). Fails when
  // the session can no longer take messages.
  boost::asio::awaitable<Result<std::shared_ptr<EventStream>>> send_request(Message request, bool primed);
  // Hands a notification, response or error to the worker.
  boost::asio::awaitable<Result<void>> send_message(Message message);
  // A stream for messages the server starts on its own.
  std::shared_ptr<EventStream> open_standalone(bool primed);
  // The stream named by a Last-Event-Id, or why it cannot be resumed.
  std::expected<ResumePoint, std::string> resume(std::string_view last_event_id);

  // Ends the session: the worker stops, every stream finishes, `on_close`
  // runs.
  void close();
  bool closed() const;

  // For the worker's transport.
  struct Queue;
  void touch();
  void deliver(const Message& message, std::uint64_t route);
  void mark_initialize_received();
  // Ends the answer streams of the requests with this id (its write_id).
  void end_cancelled(std::string_view request_id);

 private:
  boost::asio::awaitable<void> reap();

  const std::string id_;
  boost::asio::any_io_executor executor_;
  SessionLimits limits_;
  std::function<void()> on_close_;
  std::shared_ptr<Queue> queue_;
  EventStore streams_;
  const std::chrono::steady_clock::time_point created_;
  std::atomic<std::int64_t> last_activity_;  // steady clock ticks
  std::atomic<bool> initialize_received_{false};

  std::mutex m_;
  std::weak_ptr<runtime::Event> reaper_wake_;  // the reaper holds it
};

}  // namespace qm::mcp
