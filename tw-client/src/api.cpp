// KeyInfo::get_api: the forge client of one tool call.
#include "build_info.hpp"
#include "lib/forgejo/client.hpp"
#include "lib/runtime/must_finish.hpp"
#include "tw-client/src/keys.hpp"

namespace qm::tw {

namespace asio = boost::asio;

namespace {

// Refreshes the login when it has expired, and saves the store when it did.
asio::awaitable<Result<void>> refresh_and_save(KeyInfo& keys, LoginInfo& login, const url::Url& base) {
  auto refresh = login.refresh(base);
  QM_CO_TRY(bool refreshed, co_await std::move(refresh));
  if (!refreshed) co_return Result<void>{};
  auto saving = keys.save();
  co_return co_await std::move(saving);
}

}  // namespace

asio::awaitable<Result<forgejo::Client>> KeyInfo::get_api(const url::Url& base) {
  LoginInfo* login = get_login(base);
  if (!login) co_return forgejo::Client::build(base, std::nullopt, build::CLIENT_USER_AGENT);
  // Not cut short when the call is abandoned: once the refresh token has
  // been sent, the forge may have replaced it, and only the saved answer
  // keeps the login usable.
  auto task = refresh_and_save(*this, *login, base);
  auto refreshing = runtime::must_finish().spawn(co_await asio::this_coro::executor, std::move(task));
  QM_CO_TRY_VOID(co_await std::move(refreshing));
  co_return forgejo::Client::build(base, login->token(), build::CLIENT_USER_AGENT);
}

}  // namespace qm::tw
