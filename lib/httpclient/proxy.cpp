/*
 * Reads proxy settings from environment variables and interprets them. proxy_settings picks the
 * proxy for a scheme and the bypass list, bypasses_proxy matches a host against that list, and
 * parse_proxy splits a proxy setting into its parts. Variables are read through an EnvLookup, so
 * proxy_settings can be given a lookup other than the process environment.
 */
#include "lib/httpclient/proxy.hpp"

#include <initializer_list>

#include "lib/httpclient/http.hpp"
#include "lib/sys/sys.hpp"
#include "lib/text/ascii.hpp"
#include "lib/url/percent.hpp"

namespace qm::httpclient {

namespace {

// A variable set to an empty value counts as unset, so an empty https_proxy falls through to
// HTTPS_PROXY. Returns empty when none is set.
std::string first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto v = env(name); v && !v->empty()) return *v;
  }
  return {};
}

}  // namespace

ProxySettings proxy_settings(std::string_view scheme, const EnvLookup& env) {
  ProxySettings s;
  // Only "https" selects the https variables; any other scheme, even an empty one, uses the http
  // ones.
  if (scheme == "https") {
    s.proxy = first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  } else {
    s.proxy = first_set(env, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  }
  s.no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
  return s;
}

ProxySettings proxy_settings_from_environment(std::string_view scheme) {
  return proxy_settings(scheme, [](const char* name) { return sys::env_value(name); });
}

namespace {

bool is_address(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
  if (no_proxy == "*") return true;
  // The brackets of an IPv6 literal and a trailing dot are dropped, so "[::1]" compares as "::1"
  // and "a.b." as "a.b".
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.remove_suffix(1);
  bool address = is_address(host);
  constexpr std::string_view separators = ", \t";
  while (!no_proxy.empty()) {
    auto start = no_proxy.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    no_proxy.remove_prefix(start);
    auto end = no_proxy.find_first_of(separators);
    std::string_view entry = no_proxy.substr(0, end);
    no_proxy.remove_prefix(entry.size());
    // An address, meaning anything with a colon or only digits and dots, matches only an entry
    // equal to it; a name matches by suffix.
    if (address) {
      if (text::ascii_iequals(entry, host)) return true;
      continue;
    }
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.empty() || entry.size() > host.size()) continue;
    std::string_view tail = host.substr(host.size() - entry.size());
    // The suffix must start at a label. Entry "b.c" matches "a.b.c" and "b.c", but not "ab.c",
    // where the character before the tail is 'a'.
    bool at_label = tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.';
    if (at_label && text::ascii_iequals(tail, entry)) return true;
  }
  return false;
}

std::optional<ProxyServer> parse_proxy(std::string_view setting) {
  // The defaults are scheme "http" and port "1080" when the setting gives none.
  ProxyServer p{"http", {}, "1080", {}, {}};
  if (auto sep = setting.find("://"); sep != std::string_view::npos) {
    p.scheme = std::string(setting.substr(0, sep));
    setting.remove_prefix(sep + 3);
  }
  setting = setting.substr(0, setting.find_first_of("/?#"));
  // Splitting at the last '@' keeps any earlier '@' inside the user information.
  if (auto at = setting.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = setting.substr(0, at);
    auto colon = userinfo.find(':');
    p.user = url::percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = url::percent_decode(userinfo.substr(colon + 1));
    setting.remove_prefix(at + 1);
  }
  // The port follows the last colon, unless that colon is inside brackets.
  auto colon = setting.rfind(':');
  if (colon != std::string_view::npos && setting.find(']', colon) == std::string_view::npos) {
    if (colon + 1 < setting.size()) p.port = std::string(setting.substr(colon + 1));
    setting = setting.substr(0, colon);
  }
  // "proxy:" keeps port 1080. An empty host or a port with a non-digit gives no server.
  if (setting.empty() || p.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  p.host = std::string(setting);
  return p;
}

}  // namespace qm::httpclient
