/*
 * Implements a session's server-sent-event streams, the shared budget that keeps finished answers
 * resumable, and the store that routes messages to streams. EventStore::deliver appends a message
 * to the answer stream named by its route, or to the newest live GET stream for route 0. An answer
 * finishes its stream, moves it from active_ to finished_ and hands it to ResumeBudget::keep,
 * which holds the only owning reference apart from readers. Readers poll EventStream::take with a
 * runtime::Event, which push or finish wake outside the stream's lock. close finishes every stream
 * and makes the budget forget this store's streams.
 */
#include "lib/mcp/http/event_store.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qm::mcp {

using Clock = std::chrono::steady_clock;

namespace {

// Takes the waiters by value so that callers can wake them after releasing the stream's lock; a
// waiter whose Event is gone is skipped.
void notify_all(std::vector<std::weak_ptr<runtime::Event>> waiters) {
  for (auto& w : waiters) {
    if (auto e = w.lock()) e->notify();
  }
}

}  // namespace

// ---- EventStream

EventStream::EventStream(std::uint64_t number, bool primed) : number_(number), primed_(primed) {
  // The priming event is written by each reader (it carries the reader's
  // reconnection hint); its slot keeps the indexes of later events.
  if (primed) events_.emplace_back();
}

void EventStream::push(std::string_view json, bool last) {
  std::vector<std::weak_ptr<runtime::Event>> waiters;
  {
    std::lock_guard lock(m_);
    // Once finished, a stream takes no more events, so a push to a stream already ended is
    // dropped.
    if (finished_) return;
    // The index is the slot count before the push: on a primed stream slot 0 is the empty priming
    // slot, so stream 3's first message is "id: 3/1".
    events_.push_back(fmt::format("id: {}/{}\ndata: {}\n\n", number_, events_.size(), json));
    bytes_ += events_.back().size();
    if (last) {
      finished_ = true;
      finished_at_ = Clock::now();
    }
    // Each waiter is woken once and removed; a reader that still finds nothing registers again
    // through take.
    waiters.swap(waiters_);
  }
  notify_all(std::move(waiters));
}

void EventStream::finish() {
  std::vector<std::weak_ptr<runtime::Event>> waiters;
  {
    std::lock_guard lock(m_);
    if (finished_) return;
    finished_ = true;
    finished_at_ = Clock::now();
    waiters.swap(waiters_);
  }
  notify_all(std::move(waiters));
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

EventStream::Taken EventStream::take(std::size_t from, const std::shared_ptr<runtime::Event>& wake) {
  std::lock_guard lock(m_);
  Taken t;
  // For three events and from 1, text holds events 1 and 2 and next is 3; a `from` past the end
  // returns nothing and keeps next at `from`.
  for (std::size_t i = from; i < events_.size(); ++i) t.text += events_[i];
  t.next = std::max(from, events_.size());
  // done needs both finished and nothing returned, so a reader gets the final events on one call
  // and sees done on the next.
  t.done = finished_ && t.text.empty();
  t.finished = finished_;
  // A waiter is registered only when there is nothing to read and more may come; the lookup keeps
  // one entry per Event across repeated polls.
  if (t.text.empty() && !finished_ && wake) {
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    bool known = std::ranges::any_of(waiters_, [&](const auto& w) { return w.lock() == wake; });
    if (!known) waiters_.push_back(wake);
  }
  return t;
}

// ---- ResumeBudget

ResumeBudget::ResumeBudget(std::chrono::milliseconds resumable, std::size_t bytes)
    : resumable_(resumable), budget_(bytes) {}

void ResumeBudget::keep(const void* owner, std::shared_ptr<EventStream> stream) {
  // The streams dropped are destroyed after the lock: their text can be long.
  std::vector<Kept> dropped;
  // The lock is declared after `dropped`, so it is released before the dropped streams are
  // destroyed.
  std::lock_guard lock(m_);
  std::size_t size = stream->bytes();
  auto at = stream->finished_at();
  kept_.push_back({owner, std::move(stream), size, at});
  bytes_ += size;
  // The stream just kept can itself be dropped here if it alone exceeds the budget.
  purge_locked(Clock::now(), dropped);
}

void ResumeBudget::purge() {
  std::vector<Kept> dropped;
  std::lock_guard lock(m_);
  purge_locked(Clock::now(), dropped);
}

void ResumeBudget::forget(const void* owner) {
  std::vector<Kept> dropped;
  std::lock_guard lock(m_);
  std::erase_if(kept_, [&](Kept& k) {
    if (k.owner != owner) return false;
    // bytes_ always equals the sum of the kept sizes, so each removal subtracts the size recorded
    // at keep time.
    bytes_ -= k.bytes;
    dropped.push_back(std::move(k));
    return true;
  });
}

std::size_t ResumeBudget::bytes() const {
  std::lock_guard lock(m_);
  return bytes_;
}

void ResumeBudget::purge_locked(Clock::time_point now, std::vector<Kept>& dropped) {
  // Drops from the front while the oldest has been finished `resumable` or longer, or while the
  // total exceeds the budget: with 200 KiB kept, a 100 KiB answer and a 256 KiB budget, the oldest
  // go until the total is at most 256 KiB.
  while (!kept_.empty() && (now - kept_.front().at >= resumable_ || bytes_ > budget_)) {
    bytes_ -= kept_.front().bytes;
    dropped.push_back(std::move(kept_.front()));
    kept_.pop_front();
  }
}

// ---- EventStore

EventStore::EventStore(std::shared_ptr<ResumeBudget> budget) : budget_(std::move(budget)) {}

EventStore::~EventStore() {
  // close already made the budget forget this store, so only an unclosed store does it here.
  if (!closed()) budget_->forget(this);
}

std::shared_ptr<EventStream> EventStore::open_answer(bool primed, std::string request_id) {
  std::lock_guard lock(m_);
  // A null stream tells the caller the session is closed.
  if (closed_) return nullptr;
  auto stream = std::make_shared<EventStream>(next_stream_++, primed);
  active_.emplace(stream->number(), Answering{stream, std::move(request_id)});
  return stream;
}

void EventStore::drop_answer(std::uint64_t number) {
  std::lock_guard lock(m_);
  active_.erase(number);
}

void EventStore::end_answers(std::string_view request_id) {
  std::vector<std::shared_ptr<EventStream>> ended;
  {
    std::lock_guard lock(m_);
    std::erase_if(active_, [&](const auto& entry) {
      if (entry.second.request_id != request_id) return false;
      ended.push_back(entry.second.stream);
      return true;
    });
  }
  for (auto& stream : ended) stream->finish();
}

std::shared_ptr<EventStream> EventStore::open_standalone(bool primed) {
  std::lock_guard lock(m_);
  auto stream = std::make_shared<EventStream>(next_stream_++, primed);
  // After close a GET still gets a stream, already finished, so its reader ends at once.
  if (closed_) {
    stream->finish();
    return stream;
  }
  // Expired entries are pruned on each open, bounding the list by the streams readers still hold.
  std::erase_if(standalone_, [](const auto& w) { return w.expired(); });
  standalone_.push_back(stream);
  return stream;
}

void EventStore::deliver(std::uint64_t route, std::string_view json, bool answer) {
  // The event goes in under the store's lock, so that a finished answer
  // moves to the resumable ones with its final size and time, and no
  // lookup in between misses it.
  std::lock_guard lock(m_);
  if (route == 0) {
    // Messages the server starts on its own go to the newest GET stream.
    for (auto it = standalone_.rbegin(); it != standalone_.rend(); ++it) {
      // Walking from the back picks the newest GET stream still held; with none, the message is
      // dropped.
      if (auto target = it->lock()) {
        target->push(json, false);
        return;
      }
    }
    return;
  }
  auto it = active_.find(route);
  // A route not in active_ was ended, dropped or already answered, and takes nothing.
  if (it == active_.end()) return;
  auto target = it->second.stream;
  target->push(json, answer);
  if (!answer) return;
  // The answered stream leaves active_ under the same lock as its final push, so find sees it in
  // active_ or in finished_.
  active_.erase(it);
  while (!finished_.empty() && finished_.front().expired()) finished_.pop_front();
  finished_.push_back(target);
  budget_->keep(this, std::move(target));
}

std::shared_ptr<EventStream> EventStore::find(std::uint64_t number) {
  // Purged first so that streams past their time are released and their weak entries no longer
  // lock.
  budget_->purge();
  std::lock_guard lock(m_);
  if (auto it = active_.find(number); it != active_.end()) return it->second.stream;
  for (const auto& f : finished_) {
    if (auto s = f.lock(); s && s->number() == number) return s;
  }
  for (const auto& w : standalone_) {
    if (auto s = w.lock(); s && s->number() == number) return s;
  }
  return nullptr;
}

bool EventStore::close() {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(m_);
    if (closed_) return false;
    closed_ = true;
    // Streams are collected under the lock and finished after it, since finishing wakes their
    // readers.
    for (auto& [n, answering] : active_) streams.push_back(answering.stream);
    for (auto& w : standalone_) {
      if (auto s = w.lock()) streams.push_back(s);
    }
    active_.clear();
    standalone_.clear();
    finished_.clear();
  }
  budget_->forget(this);
  for (auto& s : streams) s->finish();
  return true;
}

bool EventStore::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

}  // namespace qm::mcp
