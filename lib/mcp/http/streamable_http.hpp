// The MCP streamable-HTTP service: stateful sessions named by the
// Mcp-Session-Id header, every answer on a server-sent-event stream, GET
// streams with resumption by Last-Event-Id, DELETE to end a session. The
// Host allow-list is a middleware of its own (host_check.hpp) that the
// router lays over this service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "lib/httpserver/message.hpp"
#include "lib/mcp/handler.hpp"
#include "lib/mcp/http/session_table.hpp"
#include "lib/runtime/cancellation.hpp"

namespace qm::mcp {

struct StreamableHttpConfig {
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds retry{3'000};
  // The header of an answer stream waits this long for the answer, so
  // that a quick answer leaves in one write with it.
  std::chrono::milliseconds first_answer_wait{20};
  // Cancelled at shutdown: every event stream of the service ends.
  runtime::CancellationToken cancellation;
};

// Called once for each new session; returns that session's own server.
using HandlerFactory = std::function<std::shared_ptr<ServerHandler>()>;

http::Handler streamable_http_service(HandlerFactory factory, std::shared_ptr<SessionTable> sessions,
                                      StreamableHttpConfig config);

}  // namespace qm::mcp
