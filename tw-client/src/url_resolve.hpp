// Host keys: the short text under which logins and client ids are filed.
#pragma once

#include <string_view>

#include "lib/url/url.hpp"

namespace qm::tw {

// The URL's text from the start of its host to the end of its path, one
// trailing "/" removed: "codeberg.org", "example.org:8443/forge".
std::string_view host_name(const url::Url& url);

// The host key with one more trailing "/" removed; the key of client ids.
std::string_view client_id_key(const url::Url& url);

}  // namespace qm::tw
