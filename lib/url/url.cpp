#include "lib/url/url.hpp"

#include "lib/url/scheme.hpp"

namespace qm::url {

std::string_view ParseError::message() const {
  switch (code_) {
    case empty_host: return "empty host";
    case idna_error: return "invalid international domain name";
    case invalid_port: return "invalid port number";
    case invalid_ipv4_address: return "invalid IPv4 address";
    case invalid_ipv6_address: return "invalid IPv6 address";
    case invalid_domain_character: return "invalid domain character";
    case relative_url_without_base: return "relative URL without a base";
    case relative_url_with_cannot_be_a_base_base: return "relative URL with a cannot-be-a-base base";
    case set_host_on_cannot_be_a_base_url: return "a cannot-be-a-base URL doesn't have a host to set";
    case overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

bool Url::is_special() const { return is_special_scheme(scheme()); }

std::string_view Url::username() const {
  if (!has_authority_) return {};
  return view(scheme_end_ + 3, username_end_);
}

std::optional<std::string_view> Url::password() const {
  if (!has_authority_ || username_end_ >= host_start_ || text_[username_end_] != ':') return std::nullopt;
  return view(username_end_ + 1, host_start_ - 1);
}

std::optional<std::string_view> Url::host_str() const {
  if (!has_authority_) return std::nullopt;
  return view(host_start_, host_end_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme());
}

std::size_t Url::path_end() const {
  if (query_start_ != npos32) return query_start_;
  if (fragment_start_ != npos32) return fragment_start_;
  return text_.size();
}

std::string_view Url::path() const { return view(path_start_, path_end()); }

std::optional<std::string_view> Url::query() const {
  if (query_start_ == npos32) return std::nullopt;
  return view(query_start_ + 1, fragment_start_ != npos32 ? fragment_start_ : text_.size());
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == npos32) return std::nullopt;
  return view(fragment_start_ + 1, text_.size());
}

std::string_view Url::text_from_host_to_path_end() const { return view(host_start_, path_end()); }

}  // namespace qm::url
