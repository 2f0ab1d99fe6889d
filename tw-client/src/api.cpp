// KeyInfo::get_api: the forge client of one tool call.
#include "build_info.hpp"
#include "lib/forgejo/client.hpp"
#include "tw-client/src/keys.hpp"

namespace qm::tw {

namespace asio = boost::asio;

asio::awaitable<Result<forgejo::Client>> KeyInfo::get_api(const url::Url& base) {
  LoginInfo* login = get_login(base);
  if (!login) co_return forgejo::Client::build(base, std::nullopt, build::CLIENT_USER_AGENT);

  auto refresh = login->refresh(base);
  QM_CO_TRY(bool refreshed, co_await std::move(refresh));
  QM_CO_TRY(auto client, forgejo::Client::build(base, login->token(), build::CLIENT_USER_AGENT));
  if (refreshed) {
    auto saving = save();
    QM_CO_TRY_VOID(co_await std::move(saving));
  }
  co_return client;
}

}  // namespace qm::tw
