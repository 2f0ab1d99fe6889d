// Transport choice and MCP serving over standard input/output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/report/report.hpp"

namespace qm {

class ForgejoServer;

// True exactly when MCP_TRANSPORT is "http" in any ASCII letter case.
bool http_transport_selected();

// Serves one MCP session over stdin/stdout until the input ends. Fails only
// when the handshake fails.
boost::asio::awaitable<Result<void>> serve_stdio(ForgejoServer server);

}  // namespace qm
