// The OAuth refresh-token exchange at the forge's token endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/report/report.hpp"

namespace qm::forgejo {

struct TokenAnswer {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::uint32_t expires_in = 0;  // seconds
};

// The compact JSON request: grant_type, refresh_token, client_id and an
// empty client_secret, in that order.
std::string token_request_body(std::string_view refresh_token, std::string_view client_id);

// 200: the token answer, else "error decoding response body". 400 to 499:
// "api error: " and the answer's error_description, else "error decoding
// response body". Any other status: "unexpected status code {} {}".
// `error_code`, when given, receives the "error" text of a 400 to 499
// answer ("invalid_grant": the refresh token was refused).
Result<TokenAnswer> read_token_answer(int status, std::string_view body, std::string* error_code = nullptr);

// The "error" of a token answer that refused the refresh token.
inline constexpr std::string_view INVALID_GRANT = "invalid_grant";

}  // namespace qm::forgejo
