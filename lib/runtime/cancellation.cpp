/*
 * Implements a once-only cancellation flag whose shared state holds the flag and callbacks keyed
 * by rising ids, under one mutex. cancel() sets the flag, takes the callbacks and runs them
 * outside the lock. A Registration erases its id when destroyed. cancelled() turns the callback
 * into an Event wake-up for coroutines.
 */
#include "lib/runtime/cancellation.hpp"

#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>
#include <vector>

#include "lib/runtime/event.hpp"

namespace qm::runtime {

namespace asio = boost::asio;

struct CancellationToken::Registration::State {
  std::mutex m;
  bool cancelled = false;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancellationToken::CancellationToken() : state_(std::make_shared<Registration::State>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->m);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  // Outside the lock, so a callback may register or drop registrations without deadlocking on m.
  // Ids rise, so callbacks run in registration order.
  for (auto& [id, f] : callbacks) f();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->m);
  return state_->cancelled;
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> f) const {
  Registration r;
  {
    std::lock_guard lock(state_->m);
    if (!state_->cancelled) {
      r.state_ = state_;
      r.id_ = state_->next++;
      state_->callbacks.emplace(r.id_, std::move(f));
      return r;
    }
  }
  // Already cancelled: f runs here at once and the empty registration returned has no state, so
  // its destructor does nothing.
  f();
  return r;
}

CancellationToken::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The previous registration moves into a temporary whose destructor unregisters it.
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  state_->callbacks.erase(id_);
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto event = Event::make(co_await asio::this_coro::executor);
  // reg stays alive for the whole wait. The lambda shares the event, so a notify from another
  // thread never outlives it.
  auto reg = on_cancel([event] { event->notify(); });
  while (!is_cancelled()) {
    co_await event->wait();
    // A wake with the token still uncancelled and no asio cancellation loops back to waiting.
    if (!is_cancelled()) {
      // Cancelled from outside (the awaiting task was abandoned).
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
}

}  // namespace qm::runtime
