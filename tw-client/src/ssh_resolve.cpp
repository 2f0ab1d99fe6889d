#include "tw-client/src/ssh_resolve.hpp"

#include <string>

#include "tw-client/src/url_resolve.hpp"

namespace qm::tw {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// "ssh://", the text up to its first "@", then the rest with its first ":"
// turned into "/".
std::string scp_to_url(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos) at = 0;
  std::string rest(text.substr(at));
  if (const auto colon = rest.find(':'); colon != std::string::npos) rest[colon] = '/';
  std::string out = "ssh://";
  out += text.substr(0, at);
  out += rest;
  return out;
}

// "user@host:path" is no URL (no scheme holds "@"), but is the usual scp
// form; it is rewritten like "host:path" is.
bool is_scp_with_user(std::string_view text) {
  const auto at = text.find('@');
  const auto colon = text.find(':');
  return at != std::string_view::npos && colon != std::string_view::npos && at < colon;
}

}  // namespace

std::expected<url::Url, url::ParseError> ssh_url_parse(std::string_view text, const sshconfig::Config* config) {
  auto parsed = url::parse(text);
  if (!parsed && !is_scp_with_user(text)) return parsed;
  if (!parsed || parsed->href().substr(parsed->scheme_end() + 1, 1) != "/") {
    parsed = url::parse(scp_to_url(text));
    if (!parsed) return parsed;
  }
  url::Url u = std::move(*parsed);

  const auto host = u.host_str();
  // An empty host is a host like any other; only a URL without one is skipped.
  if (!host || !config) return u;
  auto host_name = config->query(*host).host_name;
  if (!host_name) return u;
  replace_all(*host_name, "%h", *host);
  replace_all(*host_name, "%%", "%");
  if (auto set = u.set_hostname(*host_name); !set) return std::unexpected(set.error());
  return u;
}

std::expected<url::Url, url::ParseError> ssh_url_parse(std::string_view text) {
  const auto& config = get_ssh_config();
  return ssh_url_parse(text, config ? &*config : nullptr);
}

const std::optional<sshconfig::Config>& get_ssh_config() {
  // Initialised once; concurrent first callers wait for it.
  static const std::optional<sshconfig::Config> config = sshconfig::read_user_config();
  return config;
}

std::string_view repo_url_host_name(const url::Url& url) {
  const std::string_view key = host_name(url);
  const auto last = key.rfind('/');
  if (last == std::string_view::npos) return key;
  const auto before = key.substr(0, last).rfind('/');
  return key.substr(0, before == std::string_view::npos ? last : before);
}

}  // namespace qm::tw
