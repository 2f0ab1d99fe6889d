#include "src/stdio.hpp"

#include <chrono>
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

namespace {

// How long calls in progress at the end of input may take to send their
// answers. Clients often write their requests, close standard input and
// read on, so those answers are still wanted, and a forge that answers at
// all answers well within it. A call still waiting after it waits on a
// forge that went silent, while the client, which ends a session by
// closing the input, waits for the exit.
constexpr std::chrono::seconds END_OF_INPUT_GRACE{5};

}  // namespace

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
  mcp::Session session(std::make_shared<mcp::StdioTransport>(0, 1), std::make_shared<ForgejoServer>(std::move(server)),
                       mcp::SessionOptions{.close_grace = END_OF_INPUT_GRACE});
  co_return co_await session.run();
}

}  // namespace qm
