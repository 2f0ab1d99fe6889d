#include "src/stdio.hpp"

#include <memory>
#include <string_view>

#include "lib/log/log.hpp"
#include "lib/mcp/session.hpp"
#include "lib/mcp/stdio_transport.hpp"
#include "lib/sys/sys.hpp"
#include "lib/text/ascii.hpp"
#include "lib/url/redact.hpp"
#include "src/server.hpp"

namespace qm {

bool http_transport_selected() {
  auto value = sys::env_text("MCP_TRANSPORT");
  return value && text::ascii_iequals(*value, "http");
}

boost::asio::awaitable<Result<void>> serve_stdio(ForgejoServer server) {
  QM_LOG(info, "quillmere", "starting quillmere on stdio",
         log::display("host", url::hide_password(server.base_url_text())));
  // A client that closes its end of stdout must end the write with an error,
  // not the process with a signal.
  sys::ignore_broken_pipe();
  mcp::Session session(std::make_shared<mcp::StdioTransport>(0, 1), std::make_shared<ForgejoServer>(std::move(server)));
  co_return co_await session.run();
}

}  // namespace qm
