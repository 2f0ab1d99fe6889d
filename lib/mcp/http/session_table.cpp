#include "lib/mcp/http/session_table.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/crypto/crypto.hpp"
#include "lib/sys/sys.hpp"

namespace qm::mcp {

std::string new_session_id() {
  unsigned char b[16];
  if (!crypto::random_bytes(b)) {
    // The CSPRNG is not seeded: no id could be trusted to be unguessable.
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

SessionTable::SessionTable(boost::asio::any_io_executor executor, SessionLimits limits)
    : executor_(std::move(executor)),
      limits_(limits),
      budget_(std::make_shared<ResumeBudget>(limits.resumable, limits.resumable_bytes)) {}

std::shared_ptr<HttpSession> SessionTable::create(std::shared_ptr<ServerHandler> handler,
                                                  boost::asio::any_io_executor executor) {
  std::shared_ptr<HttpSession> session;
  std::shared_ptr<HttpSession> evicted;
  {
    std::unique_lock lock(m_);
    if (!sessions_.empty() && sessions_.size() >= limits_.max_sessions) {
      auto longest_idle =
          std::ranges::min_element(sessions_, {}, [](const auto& entry) { return entry.second->last_activity(); });
      evicted = longest_idle->second;
      sessions_.erase(longest_idle);
    }
    std::string id;
    do {
      id = new_session_id();
    } while (sessions_.contains(id));
    auto on_close = [weak = weak_from_this(), id] {
      if (auto table = weak.lock()) table->remove(id);
    };
    session = std::make_shared<HttpSession>(id, std::move(executor), limits_, budget_, std::move(on_close));
    sessions_.emplace(id, session);
  }
  // Out of the lock: closing takes it to remove the session.
  if (evicted) evicted->close();
  session->start(std::move(handler));
  return session;
}

std::shared_ptr<HttpSession> SessionTable::find(std::string_view id) const {
  std::shared_lock lock(m_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  return it->second;
}

void SessionTable::close(std::string_view id) {
  if (auto session = find(id)) session->close();
}

void SessionTable::remove(const std::string& id) {
  {
    std::unique_lock lock(m_);
    sessions_.erase(id);
  }
  return_memory_soon();
}

// Later rather than at once: the session's last owners (its worker, a
// reader of its stream) let go of it after it has left the table, and a
// trim walks every arena, too dear to pay for each of many sessions ending
// together.
void SessionTable::return_memory_soon() {
  if (returning_memory_.exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, limits_.return_memory);
  timer->async_wait([timer, weak = weak_from_this()](boost::system::error_code) {
    auto table = weak.lock();
    if (!table) return;
    table->returning_memory_.store(false);
    sys::return_free_memory();
  });
}

}  // namespace qm::mcp
