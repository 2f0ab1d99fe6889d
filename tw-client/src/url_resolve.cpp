/*
 * Builds host keys by trimming one trailing "/" from a URL's host-to-path text.
 */
#include "tw-client/src/url_resolve.hpp"

namespace qm::tw {

namespace {
std::string_view without_trailing_slash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

std::string_view host_name(const url::Url& url) { return without_trailing_slash(url.text_from_host_to_path_end()); }

// With a path ending in "//", host_name keeps one "/" and this key drops it too.
std::string_view client_id_key(const url::Url& url) { return without_trailing_slash(host_name(url)); }

}  // namespace qm::tw
