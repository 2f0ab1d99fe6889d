// The server-sent-event streams of one streamable-HTTP session: each stream's
// events, and the store that keeps a session's streams while they can still
// be read or resumed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/runtime/event.hpp"

namespace qm::mcp {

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
  // is notified once on the next push or finish.
  struct Taken {
    std::string text;
    std::size_t next = 0;
    bool done = false;
    // Finished when taken: nothing follows `text`.
    bool finished = false;
  };
  Taken take(std::size_t from, const std::shared_ptr<runtime::Event>& wake);

 private:
  const std::uint64_t number_;
  const bool primed_;
  mutable std::mutex m_;
  std::vector<std::string> events_;
  std::size_t bytes_ = 0;
  bool finished_ = false;
  std::chrono::steady_clock::time_point finished_at_{};
  std::vector<std::weak_ptr<runtime::Event>> waiters_;
};

// The finished answer streams kept for resumption, shared by every session
// of a service: one budget of bytes for all of them, so that many busy
// sessions together hold no more than one would. The oldest go first,
// whichever session they belong to, and each goes once older than
// `resumable`. Safe from any thread.
class ResumeBudget {
 public:
  ResumeBudget(std::chrono::milliseconds resumable, std::size_t bytes);

  // Keeps a finished answer stream of the store `owner`, then drops the
  // oldest beyond the budget or past their time.
  void keep(const void* owner, std::shared_ptr<EventStream> stream);
  // Drops those past their time.
  void purge();
  // Lets go of every stream of `owner`.
  void forget(const void* owner);
  // What the kept streams hold together.
  std::size_t bytes() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    const void* owner;
    std::shared_ptr<EventStream> stream;
    std::size_t bytes = 0;
    Clock::time_point at;
  };
  void purge_locked(Clock::time_point now, std::vector<Kept>& dropped);

  const std::chrono::milliseconds resumable_;
  const std::size_t budget_;
  mutable std::mutex m_;
  // Oldest first, so both limits purge from the front.
  std::deque<Kept> kept_;
  std::size_t bytes_ = 0;
};

// The streams of one session: answer streams until their answer, finished
// answer streams while `budget` keeps them, and the streams opened by GET
// while their readers hold them. Safe from any thread.
class EventStore {
 public:
  explicit EventStore(std::shared_ptr<ResumeBudget> budget);
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // A stream for the answer to the request with this id (its write_id);
  // nothing once the store is closed.
  std::shared_ptr<EventStream> open_answer(bool primed, std::string request_id);
  // Forgets an answer stream whose request never reached the session.
  void drop_answer(std::uint64_t number);
  // Ends the answer streams of the requests with this id: a cancelled
  // request gets no answer, so its stream would stay open.
  void end_answers(std::string_view request_id);
  // A stream for messages the server starts on its own; already finished
  // when the store is closed.
  std::shared_ptr<EventStream> open_standalone(bool primed);

  // Appends the event of one message to the answer stream numbered `route`,
  // or with route 0 to the newest GET stream. `answer` finishes the answer
  // stream and keeps it for resumption. An answer stream already ended
  // (the request was cancelled) takes nothing.
  void deliver(std::uint64_t route, std::string_view json, bool answer);

  // The stream numbered `number` while it is open or still resumable.
  std::shared_ptr<EventStream> find(std::uint64_t number);

  // Finishes every stream and forgets them all; false when already closed.
  bool close();
  bool closed() const;

 private:
  const std::shared_ptr<ResumeBudget> budget_;

  mutable std::mutex m_;
  bool closed_ = false;
  std::uint64_t next_stream_ = 1;
  struct Answering {
    std::shared_ptr<EventStream> stream;
    std::string request_id;  // write_id of the request it answers
  };
  std::unordered_map<std::uint64_t, Answering> active_;
  // This session's answers in the budget, oldest first: the budget drops
  // them in the same order, so the expired ones are always in front.
  std::deque<std::weak_ptr<EventStream>> finished_;
  std::vector<std::weak_ptr<EventStream>> standalone_;
};

}  // namespace qm::mcp
