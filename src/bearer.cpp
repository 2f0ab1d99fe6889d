#include "src/bearer.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

namespace qm {

namespace {

using Digest = std::array<unsigned char, 32>;

// Only fails when OpenSSL cannot allocate; the caller then refuses.
bool sha256(std::string_view bytes, Digest& out) {
  unsigned int len = 0;
  return EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == out.size();
}

}  // namespace

bool bearer_matches(std::optional<std::string_view> presented, std::string_view token) {
  constexpr std::string_view scheme = "Bearer ";
  if (!presented || presented->size() < scheme.size() || !presented->starts_with(scheme)) return false;
  Digest given{}, expected{};
  if (!sha256(presented->substr(scheme.size()), given) || !sha256(token, expected)) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

http::Middleware require_bearer(std::shared_ptr<const std::string> token) {
  return [token = std::move(token)](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    if (!bearer_matches(req.headers.first_text("authorization"), *token)) co_return http::Response::empty(401);
    co_return co_await next(req);
  };
}

}  // namespace qm
