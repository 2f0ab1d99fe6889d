#include "lib/httpserver/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace qm::http {

namespace asio = boost::asio;

struct Deadline::State {
  State(asio::any_io_executor ex, std::function<void()> action) : timer(std::move(ex)), on_expiry(std::move(action)) {}
  asio::steady_timer timer;
  clock::time_point at = clock::time_point::max();  // max: disarmed
  bool waiting = false;
  bool expired = false;
  std::function<void()> on_expiry;  // empty once the deadline is gone
};

Deadline::Deadline(asio::any_io_executor executor, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_expiry))) {}

Deadline::~Deadline() {
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

// One wait at a time; it ends early only when the limit moved earlier, and
// looks at the limit as it is when it ends.
void Deadline::wait(const std::shared_ptr<State>& state) {
  state->waiting = true;
  state->timer.expires_at(state->at);
  state->timer.async_wait([state](boost::system::error_code) {
    state->waiting = false;
    if (!state->on_expiry || state->at == clock::time_point::max()) return;
    if (clock::now() < state->at) {
      wait(state);
      return;
    }
    state->at = clock::time_point::max();
    state->expired = true;
    // A copy: the action may destroy the deadline.
    auto action = state->on_expiry;
    action();
  });
}

void Deadline::arm_at(clock::time_point at) {
  state_->at = at;
  state_->expired = false;
  if (!state_->waiting) wait(state_);
  else if (state_->timer.expiry() > at) state_->timer.expires_at(at);  // the wait ends and starts again
}

void Deadline::disarm() { state_->at = clock::time_point::max(); }

bool Deadline::armed() const { return state_->at != clock::time_point::max(); }

bool Deadline::expired() const { return state_->expired; }

}  // namespace qm::http
