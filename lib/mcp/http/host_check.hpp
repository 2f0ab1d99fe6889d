// The Host allow-list of the MCP endpoint, a protection against DNS
// rebinding: a middleware laid over the endpoint's route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/httpserver/router.hpp"

namespace qm::mcp {

// Refuses a request whose Host header (or, without one, the authority of
// its target) is missing, malformed or names a host other than
// `allowed_hosts` (compared without case and port; brackets around an IPv6
// address do not count). Each refusal is logged at WARN.
http::Middleware host_check(std::vector<std::string> allowed_hosts = {"localhost", "127.0.0.1", "::1"});

// The host part of an authority ("host", "host:port", "[v6]:port"), or
// nothing when the text is not an authority.
std::optional<std::string> authority_host(std::string_view authority);

}  // namespace qm::mcp
