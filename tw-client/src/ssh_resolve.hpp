// Repositories reached over ssh: remotes as URLs, with the HostName that the
// user's OpenSSH configuration sets for their host.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "lib/sshconfig/config.hpp"
#include "lib/url/url.hpp"

namespace qm::tw {

// A remote given as a URL ("ssh://git@host:2222/o/r") or in the scp-like
// form ("host:o/r", "git@host:o/r", which becomes "ssh://git@host/o/r"),
// with its host replaced by the HostName configured for it ("%h" expands to
// the host, "%%" to "%"). Any scheme with a host gets the HostName. Fails
// only with the URL parser's errors.
std::expected<url::Url, url::ParseError> ssh_url_parse(std::string_view text);
// The same with a given configuration (none: no HostName applies).
std::expected<url::Url, url::ParseError> ssh_url_parse(std::string_view text, const sshconfig::Config* config);

// The user's ~/.ssh/config, read on the first call from any thread and kept
// for the life of the process; nothing when it is missing, unreadable or
// does not parse.
const std::optional<sshconfig::Config>& get_ssh_config();

// The host key less its last two "/"-separated segments (owner and
// repository): "h.example/forge" for "https://h.example/forge/alice/quill".
std::string_view repo_url_host_name(const url::Url& url);

}  // namespace qm::tw
