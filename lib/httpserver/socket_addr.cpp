/*
 * Parses the listener's address text into a SocketAddr and formats one back. Parsing takes the
 * bracketed IPv6 form or the dotted IPv4 form, reads the optional scope and the port with one
 * bounded decimal reader, and reports every failure with the same syntax message. Display writes
 * IPv4 dotted, and IPv6 in brackets with the scope only when it is not zero.
 */
#include "lib/httpserver/socket_addr.hpp"

#include <optional>

#include <fmt/format.h>

#include "lib/sys/sys.hpp"

namespace qm::http {

namespace {

constexpr std::string_view SYNTAX_ERROR = "invalid socket address syntax";

// A decimal number of at most `max_digits` digits (0: any) that fits `limit`.
// Leading zeros only where `zero_prefix` allows them.
std::optional<std::uint64_t> decimal(std::string_view s, std::size_t max_digits, std::uint64_t limit,
                                     bool zero_prefix) {
  // Checking `v > limit` after each digit keeps `v` small: with limit 255, "256" fails at its
  // third digit. With `zero_prefix` false, "0" passes and "01" fails.
  if (s.empty() || (max_digits && s.size() > max_digits)) return std::nullopt;
  if (!zero_prefix && s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > limit) return std::nullopt;
  }
  return v;
}

bool parse_ipv4(std::string_view s, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    // The first three octets each end at a dot and the fourth takes the rest. "1.2.3" fails when
    // no third dot is found; in "1.2.3.4.5" the last octet is "4.5", which `decimal` refuses.
    auto dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    auto octet = decimal(s.substr(0, dot), 3, 255, false);
    if (!octet) return false;
    out[i] = static_cast<std::uint8_t>(*octet);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Leading zeros are allowed and there is no digit bound, so "080" gives 80 and "065536" fails on
  // its value.
  auto p = decimal(s, 0, 65535, true);
  if (!p) return std::nullopt;
  return static_cast<std::uint16_t>(*p);
}

// RFC 5952 text: lower-case hex, the longest run of two or more zero groups
// written as "::", an IPv4-mapped address with its dotted tail.
std::string ipv6_text(const std::array<std::uint8_t, 16>& ip) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  int best = -1, best_len = 0;
  // Only a strictly longer run replaces `best`, so of two equal zero runs the first is compressed.
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A single zero group is written as "0", not "::".
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // The colon is left out after "::", so 2001,db8,0,0,0,0,0,1 becomes "2001:db8::1" and 0,…,0,1
    // becomes "::1".
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::string SocketAddr::display() const {
  if (!v6) return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ipv6_text(ip), scope_id, port);
  return fmt::format("[{}]:{}", ipv6_text(ip), port);
}

std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  auto syntax = std::unexpected(std::string(SYNTAX_ERROR));
  SocketAddr addr;
  std::string_view port_text;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // The character after ']' must be ':'. "[::1]" fails because its one-character substring after
    // the bracket is empty.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return syntax;
    std::string_view inner = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (auto pct = inner.find('%'); pct != std::string_view::npos) {
      // The scope is the decimal text after '%', up to 32 bits. "[fe80::1%2]:80" gives scope 2,
      // and an empty scope fails.
      auto scope = decimal(inner.substr(pct + 1), 0, 0xFFFFFFFFu, true);
      if (!scope) return syntax;
      addr.scope_id = static_cast<std::uint32_t>(*scope);
      inner = inner.substr(0, pct);
    }
    auto ip = sys::parse_ipv6(inner);
    if (!ip) return syntax;
    addr.ip = *ip;
    addr.v6 = true;
  } else {
    // The port follows the last colon. `v6` stays false and the IPv4 address fills the first four
    // bytes of `ip`.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return syntax;
    if (!parse_ipv4(text.substr(0, colon), addr.ip.data())) return syntax;
    port_text = text.substr(colon + 1);
  }
  // An empty or non-numeric port fails here in both forms.
  auto port = parse_port(port_text);
  if (!port) return syntax;
  addr.port = *port;
  return addr;
}

}  // namespace qm::http
