// An IP socket address as the listener takes it: parsed strictly (no host
// names, no blanks) and shown in its display form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm::http {

struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  // "127.0.0.1:8080", "[::1]:8080", "[fe80::1%2]:80".
  std::string display() const;
};

// Parses "a.b.c.d:port" or "[ipv6(%scope)]:port". The failure is the
// parser's message, "invalid socket address syntax".
std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text);

}  // namespace qm::http
