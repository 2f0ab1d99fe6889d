// Host parsing: domains (through IDNA), IPv4 and IPv6 addresses and the
// opaque hosts of non-special schemes, each in its serialized form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/url/url.hpp"

namespace qm::url {

struct ParsedHost {
  HostKind kind;
  std::string text;  // serialized; IPv6 with its brackets
};

// The host parser: `input` is the raw host text, `special` whether the
// URL's scheme is special (otherwise the host is opaque unless bracketed).
std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool special);

// Domain to ASCII for an already percent-decoded domain.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

}  // namespace qm::url
