// The bearer check in front of everything the HTTP listener serves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/httpserver/router.hpp"

namespace qm {

// True when `presented` is "Bearer " followed by exactly the token. The
// credential and the token are compared through their SHA-256 digests, all
// 32 bytes, so the time taken says nothing of how much was right.
bool bearer_matches(std::optional<std::string_view> presented, std::string_view token);

// Answers 401 with an empty body, and reads nothing more of the request,
// unless its first Authorization header (visible ASCII only) matches.
http::Middleware require_bearer(std::shared_ptr<const std::string> token);

}  // namespace qm
