#include "lib/httpclient/proxy.hpp"

#include <cstdlib>
#include <initializer_list>

namespace qm::httpclient {

namespace {

std::string first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto v = env(name); v && !v->empty()) return *v;
  }
  return {};
}

}  // namespace

ProxySettings proxy_settings(std::string_view scheme, const EnvLookup& env) {
  ProxySettings s;
  if (scheme == "https") {
    s.proxy = first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  } else {
    s.proxy = first_set(env, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  }
  s.no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
  return s;
}

ProxySettings proxy_settings_from_environment(std::string_view scheme) {
  return proxy_settings(scheme, [](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
}

}  // namespace qm::httpclient
