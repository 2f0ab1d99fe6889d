/*
 * Checks an Authorization value against the configured token, and wraps that check as middleware
 * that answers 401 before the next handler runs.
 */
#include "src/bearer.hpp"

#include "lib/crypto/crypto.hpp"

namespace qm {

bool bearer_matches(std::optional<std::string_view> presented, std::string_view token) {
  constexpr std::string_view scheme = "Bearer ";
  // The scheme is matched case for case; "bearer x" is refused.
  if (!presented || presented->size() < scheme.size() || !presented->starts_with(scheme)) return false;
  // A digest fails only when the library cannot set it up; then refuse.
  auto given = crypto::sha256(presented->substr(scheme.size()));
  auto expected = crypto::sha256(token);
  // Both digests have the same length whatever the credential's length.
  return given && expected && crypto::equal_constant_time(*given, *expected);
}

http::Middleware require_bearer(std::shared_ptr<const std::string> token) {
  return [token = std::move(token)](http::Request& req,
                                    const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    if (!bearer_matches(req.headers.first_text("authorization"), *token)) co_return http::Response::empty(401);
    co_return co_await next(req);
  };
}

}  // namespace qm
