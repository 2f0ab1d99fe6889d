// The session table of the streamable-HTTP service: session id to session,
// bounded in size, guarded for use from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/mcp/handler.hpp"
#include "lib/mcp/http/http_session.hpp"

namespace qm::mcp {

class SessionTable : public std::enable_shared_from_this<SessionTable> {
 public:
  // The table's own timers run on `executor`.
  explicit SessionTable(boost::asio::any_io_executor executor, SessionLimits limits = {});

  // A new session with a fresh id, in the table, its worker started on
  // `executor`: that of the connection that asked for it, so that its
  // requests from that connection are answered without changing threads.
  std::shared_ptr<HttpSession> create(std::shared_ptr<ServerHandler> handler, boost::asio::any_io_executor executor);
  std::shared_ptr<HttpSession> find(std::string_view id) const;
  // Ends the session if it exists.
  void close(std::string_view id);

 private:
  void remove(const std::string& id);
  void return_memory_soon();

  boost::asio::any_io_executor executor_;
  SessionLimits limits_;
  std::shared_ptr<ResumeBudget> budget_;
  std::atomic<bool> returning_memory_{false};
  mutable std::shared_mutex m_;
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<HttpSession>, IdHash, std::equal_to<>> sessions_;
};

// A random UUID version 4, hyphenated, lower case.
std::string new_session_id();

}  // namespace qm::mcp
