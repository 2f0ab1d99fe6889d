// MCP over streamable HTTP at /mcp, behind the bearer check, until Ctrl+C.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "lib/httpserver/socket_addr.hpp"
#include "lib/report/report.hpp"
#include "lib/runtime/cancellation.hpp"
#include "lib/runtime/runtime.hpp"

namespace qm {

class ForgejoServer;

// The token from MCP_HTTP_TOKEN (absent when unset or not UTF-8), taken byte
// for byte; refused when absent or empty.
Result<std::string> resolve_token(std::optional<std::string_view> value);

// The listen address from MCP_HTTP_ADDR (absent when unset or not UTF-8),
// default 127.0.0.1:8080.
Result<http::SocketAddr> resolve_addr(std::optional<std::string_view> value);

// Waits for SIGINT or SIGTERM (at once when they cannot be caught), logs
// the shutdown and cancels `token`. After it, a second signal gets the
// system's default treatment.
boost::asio::awaitable<void> shutdown_signal(runtime::CancellationToken token);

// Serves until the shutdown signal and every connection has closed, on
// every worker of `runtime`.
boost::asio::awaitable<Result<void>> serve_http(ForgejoServer server, runtime::Runtime& runtime);

}  // namespace qm
