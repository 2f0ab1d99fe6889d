// Login aliases: a forge reached under another host and port than the one
// its logins are filed under.
#include <fmt/format.h>

#include "tw-client/src/keys.hpp"
#include "tw-client/src/url_resolve.hpp"

namespace qm::tw {

std::expected<url::Url, url::ParseError> KeyInfo::deref_alias(url::Url url) const {
  // The key spans host, port and path, but only host and port are replaced:
  // the URL's path stays after the alias value.
  const auto alias = aliases.find(host_name(url));
  if (alias == aliases.end()) return url;
  return url::parse(fmt::format("{}{}{}", url.text_before_host(), alias->second, url.text_after_port()));
}

}  // namespace qm::tw
