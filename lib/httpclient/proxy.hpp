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

// Whether a no_proxy list exempts `host` (an IPv6 address without its
// brackets): "*" exempts every host; otherwise each entry, separated by
// commas or white space, exempts the name it gives and every name below it
// (a leading dot changes nothing), and an address only itself. Names compare
// without regard to ASCII case.
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

// A proxy as the variables name it: [scheme://][user[:password]@]host[:port],
// anything after the port ignored.
struct ProxyServer {
  std::string scheme;          // as written; "http" when none is given
  std::string host;            // an IPv6 address keeps its brackets
  std::string port;            // "1080" when none is given
  std::string user, password;  // percent-decoded
};

// None when no host can be found in `setting`.
std::optional<ProxyServer> parse_proxy(std::string_view setting);

}  // namespace qm::httpclient
