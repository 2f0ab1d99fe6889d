// Which proxy a request takes, from the usual environment variables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::httpclient {

struct ProxySettings {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy, in curl's list form
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// For a URL of `scheme` ("http" or "https"): http_proxy / HTTP_PROXY or
// https_proxy / HTTPS_PROXY, then all_proxy / ALL_PROXY; no_proxy / NO_PROXY.
// The lower-case spelling wins, and an empty value counts as unset.
ProxySettings proxy_settings(std::string_view scheme, const EnvLookup& env);

// The same, reading the process environment.
ProxySettings proxy_settings_from_environment(std::string_view scheme);

}  // namespace qm::httpclient
