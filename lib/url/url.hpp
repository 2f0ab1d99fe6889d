// URLs as the WHATWG URL Standard parses and serializes them.
//
// A `Url` is its serialization plus the positions of its components inside
// that text, so every accessor is a view into one string and the texts other
// modules need (the host key, the text around the host) are found by position
// without copying.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::url {

// Why a URL did not parse, or why a host could not be set.
class ParseError {
 public:
  enum Code : std::uint8_t {
    empty_host,
    idna_error,
    invalid_port,
    invalid_ipv4_address,
    invalid_ipv6_address,
    invalid_domain_character,
    relative_url_without_base,
    relative_url_with_cannot_be_a_base_base,
    set_host_on_cannot_be_a_base_url,
    overflow,
  };

  constexpr ParseError(Code code) : code_(code) {}
  constexpr Code code() const { return code_; }
  // The fixed text shown to users, e.g. "empty host".
  std::string_view message() const;

  friend constexpr bool operator==(ParseError, ParseError) = default;

 private:
  Code code_;
};

enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque };

// The text of an IPv6 address given as its eight 16-bit pieces, without
// brackets: lower-case hex without leading zeros, the first longest run of
// two or more zero pieces written as "::" ("2001:db8::1", "::").
std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces);

class Url;

// Parses an absolute URL.
std::expected<Url, ParseError> parse(std::string_view input);
// Parses `input` as a reference resolved against `base`.
std::expected<Url, ParseError> parse(std::string_view input, const Url& base);

class Url {
 public:
  // The serialization ("href").
  const std::string& href() const { return text_; }
  std::string_view as_str() const { return text_; }

  // Lower-case scheme without the ":".
  std::string_view scheme() const { return view(0, scheme_end_); }
  // http, https, ws, wss, ftp, file.
  bool is_special() const;
  // Whether the serialization has "//" after the scheme.
  bool has_authority() const { return has_authority_; }

  // Percent-encoded user name; empty when there is none.
  std::string_view username() const;
  // Percent-encoded password, when one is present.
  std::optional<std::string_view> password() const;

  HostKind host() const { return host_kind_; }
  // The serialized host (an IPv6 address with its brackets), when there is a
  // host; file URLs may have an empty one.
  std::optional<std::string_view> host_str() const;
  // The explicit port; absent when none was given or it equals the default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_known_default() const;

  // The path as serialized (an opaque path for cannot-be-a-base URLs).
  std::string_view path() const;
  // Query without the "?", when present.
  std::optional<std::string_view> query() const;
  // Fragment without the "#", when present.
  std::optional<std::string_view> fragment() const;

  // True for URLs with an opaque path, such as "mailto:x" or "data:,".
  bool cannot_be_a_base() const { return opaque_path_; }

  // Byte positions in href(): the ":" after the scheme, the first byte of
  // the host (where it would be for URLs without one), the end of the host,
  // and the first byte of the path.
  std::size_t scheme_end() const { return scheme_end_; }
  std::size_t host_start() const { return host_start_; }
  std::size_t host_end() const { return host_end_; }
  std::size_t path_start() const { return path_start_; }

  // From the start of the host to the end of the path: host, ":" and port
  // when a non-default port is present, then the path.
  std::string_view text_from_host_to_path_end() const;
  // Scheme, "//" and any user information with its "@".
  std::string_view text_before_host() const { return view(0, host_start_); }
  // From the end of the port (or the host) to the end: path, query, fragment.
  std::string_view text_after_port() const { return view(path_start_, text_.size()); }

  // Replaces host and port ("example.org:8080") or the host alone, as the
  // URL Standard's host and hostname setters do. A refused host leaves the
  // URL unchanged; a host followed by a bad or empty port is still set and
  // the port kept, with `invalid_port` reported.
  std::expected<void, ParseError> set_host(std::string_view host);
  std::expected<void, ParseError> set_hostname(std::string_view hostname);

  // Resolves `reference` against this URL.
  std::expected<Url, ParseError> join(std::string_view reference) const { return parse(reference, *this); }

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  friend class Parser;

  std::string_view view(std::size_t from, std::size_t to) const {
    return std::string_view(text_).substr(from, to - from);
  }
  std::size_t path_end() const;

  std::string text_;
  std::uint32_t scheme_end_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  // Positions of "?" and "#", or npos32.
  std::uint32_t query_start_ = npos32;
  std::uint32_t fragment_start_ = npos32;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::none;
  bool has_authority_ = false;
  bool opaque_path_ = false;

  static constexpr std::uint32_t npos32 = 0xffffffffu;
};

}  // namespace qm::url
