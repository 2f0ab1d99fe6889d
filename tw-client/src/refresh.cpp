// LoginInfo::refresh: the OAuth refresh-token exchange for an expired login.
#include <algorithm>

#include <fmt/format.h>

#include "build_info.hpp"
#include "lib/forgejo/client.hpp"
#include "lib/url/redact.hpp"
#include "tw-client/src/client_info.hpp"
#include "tw-client/src/keys.hpp"

namespace qm::tw {

namespace asio = boost::asio;

// Expiry is checked against the clock; the new lifetime is shortened by a
// minute so a token is never used right up to its end.
constexpr std::int64_t EXPIRY_MARGIN_SECONDS = 60;

bool LoginInfo::expired() const {
  const OAuth* oauth = as_oauth();
  return oauth && !(time::now_utc() < oauth->expires_at);
}

asio::awaitable<Result<bool>> LoginInfo::refresh(const url::Url& base, std::string* refusal) {
  if (!expired()) co_return false;
  OAuth* oauth = as_oauth();

  QM_CO_TRY(auto client, forgejo::Client::build(base, std::nullopt, build::CLIENT_USER_AGENT));
  auto lookup = get_client_info_for(base);
  QM_CO_TRY(auto client_id, co_await std::move(lookup));
  if (!client_id)
    co_return fail(fmt::format("Can't refresh token: no client info for {}.", url::hide_password(base.href())));

  auto exchange = client.exchange_refresh_token(oauth->refresh_token, *client_id, refusal);
  QM_CO_TRY(auto answer, co_await std::move(exchange));
  auto lifetime = std::max<std::int64_t>(std::int64_t{answer.expires_in} - EXPIRY_MARGIN_SECONDS, 0);
  oauth->token = std::move(answer.access_token);
  oauth->refresh_token = std::move(answer.refresh_token);
  oauth->expires_at = time::now_utc().plus_seconds(lifetime);
  co_return true;
}

}  // namespace qm::tw
