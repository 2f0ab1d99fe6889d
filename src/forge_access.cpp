// The two operations of ForgejoServer that face the forge: where it is, and
// a client for one tool call.
#include "build_info.hpp"
#include "lib/forgejo/client.hpp"
#include "lib/sys/sys.hpp"
#include "src/server.hpp"
#include "tw-client/src/keys.hpp"

namespace qm {

namespace asio = boost::asio;

Result<ForgejoServer> ForgejoServer::from_env() {
  auto text = sys::env_text("FORGEJO_HOST").value_or(std::string(build::DEFAULT_FORGE_HOST));
  auto base = url::parse(text);
  if (!base) return fail(std::string(base.error().message()));
  return ForgejoServer(std::move(*base));
}

asio::awaitable<mcp::Answer<forgejo::Client>> ForgejoServer::api() const {
  auto loading = tw::KeyInfo::load();
  auto keys = co_await std::move(loading);
  if (!keys) co_return std::unexpected(internal(keys.error()));
  auto building = keys->get_api(base_url_);
  auto client = co_await std::move(building);
  if (!client) co_return std::unexpected(internal(client.error()));
  co_return std::move(*client);
}

}  // namespace qm
