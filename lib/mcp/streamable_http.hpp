// The MCP streamable-HTTP service: stateful sessions named by the
// Mcp-Session-Id header, every answer on a server-sent-event stream, GET
// streams with resumption by Last-Event-Id, DELETE to end a session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/httpserver/message.hpp"
#include "lib/mcp/handler.hpp"
#include "lib/mcp/session_manager.hpp"
#include "lib/runtime/cancellation.hpp"

namespace qm::mcp {

struct StreamableHttpConfig {
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds retry{3'000};
  // Host names a request may name (any port); DNS rebinding protection.
  std::vector<std::string> allowed_hosts{"localhost", "127.0.0.1", "::1"};
  // Cancelled at shutdown: every event stream of the service ends.
  runtime::CancellationToken cancellation;
};

// Called once for each new session; returns that session's own server.
using HandlerFactory = std::function<std::shared_ptr<ServerHandler>()>;

http::Handler streamable_http_service(HandlerFactory factory, std::shared_ptr<SessionManager> sessions,
                                      StreamableHttpConfig config);

// The host part of an authority ("host", "host:port", "[v6]:port"), or
// nothing when the text is not an authority.
std::optional<std::string> authority_host(std::string_view authority);

}  // namespace qm::mcp
