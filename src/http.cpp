/*
 * Serves MCP over streamable HTTP. The token and listen address come from the environment, and a
 * single service gives each session its own copy of the server. The host check wraps the /mcp
 * service, and the bearer check is layered on the whole router. The listener hands each accepted
 * connection to the next worker, and serving ends when shutdown_signal cancels the token given to
 * the service config.
 */
#include "src/http.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include <fmt/format.h>

#include "lib/httpserver/router.hpp"
#include "lib/httpserver/server.hpp"
#include "lib/log/log.hpp"
#include "lib/mcp/http/host_check.hpp"
#include "lib/mcp/http/session_table.hpp"
#include "lib/mcp/http/streamable_http.hpp"
#include "lib/runtime/interrupt.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/sys/sys.hpp"
#include "lib/url/redact.hpp"
#include "src/bearer.hpp"
#include "src/server.hpp"

namespace qm {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "quillmere::http";
constexpr std::string_view DEFAULT_ADDR = "127.0.0.1:8080";

}  // namespace

Result<std::string> resolve_token(std::optional<std::string_view> value) {
  // An empty value counts as absent, so the listener never starts with a token that "Bearer "
  // alone would match.
  if (!value || value->empty())
    return fail(
        "http transport requires MCP_HTTP_TOKEN to be set to a non-empty value; refusing to start an "
        "unauthenticated listener that would expose Forgejo credentials");
  return std::string(*value);
}

Result<http::SocketAddr> resolve_addr(std::optional<std::string_view> value) {
  std::string_view text = value.value_or(DEFAULT_ADDR);
  auto addr = http::parse_socket_addr(text);
  // The report names the offending text and keeps the parse error as its cause.
  if (!addr) return fail(Report(fmt::format("invalid MCP_HTTP_ADDR `{}`", text), {addr.error()}));
  return *addr;
}

asio::awaitable<void> shutdown_signal(runtime::CancellationToken token) {
  // Without the notification the server stops right after its start.
  co_await runtime::interrupted();
  QM_LOG(info, LOG_TARGET, "shutdown signal received, stopping http server");
  // The token cancelled here is the same one set as config.cancellation for the service.
  token.cancel();
}

asio::awaitable<Result<void>> serve_http(ForgejoServer server, runtime::Runtime& runtime) {
  QM_CO_TRY(std::string token, resolve_token(sys::env_text("MCP_HTTP_TOKEN")));
  QM_CO_TRY(http::SocketAddr addr, resolve_addr(sys::env_text("MCP_HTTP_ADDR")));
  // The forge URL is logged only with its password hidden.
  const std::string host = url::hide_password(server.base_url_text());

  runtime::CancellationToken cancellation;
  mcp::StreamableHttpConfig config;
  config.cancellation = cancellation;
  // Serving many clients at once takes every worker; standard input/output needs one.
  QM_CO_TRY_VOID(runtime.start_all_workers());
  auto executor = runtime.executor();
  auto sessions = std::make_shared<mcp::SessionTable>(executor);
  // The server is moved once into a shared constant, and each session gets a fresh copy built from
  // it by the factory.
  auto original = std::make_shared<const ForgejoServer>(std::move(server));
  auto service = mcp::streamable_http_service([original] { return std::make_shared<ForgejoServer>(*original); },
                                              std::move(sessions), std::move(config));

  auto shared_token = std::make_shared<const std::string>(std::move(token));
  http::Router router;
  router.nest("/mcp", http::layered(std::move(service), mcp::host_check()));
  // Layered on the router as a whole, so the bearer check runs for every route; the host check
  // applies only to /mcp.
  router.layer(require_bearer(std::move(shared_token)));

  // Each connection on a worker of its own, in turn; its sessions go there too.
  auto listener = http::Listener::bind(executor, addr, [&runtime] { return runtime.next_executor(); });
  if (!listener) co_return fail(std::move(listener.error()).context(fmt::format("failed to bind {}", addr.display())));
  QM_LOG(info, LOG_TARGET, "starting quillmere on http", log::display("addr", addr.display()),
         log::text("endpoint", "/mcp"), log::display("host", host));

  auto serving = http::serve(std::move(*listener), std::move(router).into_handler(), shutdown_signal(cancellation),
                             "quillmere::httpserver");
  auto served = co_await std::move(serving);
  // A serving error is wrapped with context, while a clean stop after shutdown returns success.
  if (!served) co_return fail(std::move(served.error()).context("http server error"));
  co_return Result<void>{};
}

}  // namespace qm
