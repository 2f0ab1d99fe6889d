/*
 * Parses the host part of a URL into one of four kinds and returns it with its serialized text.
 * parse_host picks the path. A bracketed host goes through parse_ipv6 and is rewritten by
 * ipv6_text. The host of a non-special scheme is only checked for forbidden bytes and
 * percent-encoded. Any other host is percent-decoded and converted by domain_to_ascii, then read
 * as IPv4 when its last label looks numeric.
 */
#include "lib/url/host.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "lib/text/utf8.hpp"
#include "lib/url/percent.hpp"

namespace qm::url {

namespace {

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  // Domains also forbid every C0 control, '%' and DEL, on top of the bytes forbidden in every
  // host; '%' passes in an opaque host.
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x").
// Values beyond 32 bits are clamped: they fail the range checks anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves an empty string and yields 0. A lone "0" is read as decimal, since the
  // octal prefix needs a second byte.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + d;
    // Clamping to 2^32 keeps the next value * 16 + 15 within 64 bits, and 2^32 still fails every
    // range check in parse_ipv4.
    if (value > 0xffffffffULL) value = 0x100000000ULL;
  }
  return value;
}

// Whether the host parser must treat `s` as an IPv4 address.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;
  }
  auto dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && c >= '0' && c <= '9';
  if (digits) return true;
  // A "0x" label counts even with no hex digits after it, which matches parse_ipv4_number reading
  // it as 0.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (hex_digit(c) < 0) return false;
    return true;
  }
  return false;
}

std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // A fifth part fails before it is parsed; an empty part, as in "1..2", fails in
    // parse_ipv4_number.
    if (count == 4) return std::unexpected(ParseError::invalid_ipv4_address);
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(ParseError::invalid_ipv4_address);
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::unexpected(ParseError::invalid_ipv4_address);
  std::uint64_t last = numbers[count - 1];
  // The last part fills all remaining bytes, so with 2 parts it must be below 2^24 and with 4
  // parts below 2^8. Example: "127.1" gives 127 << 24 plus 1, written as 127.0.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::unexpected(ParseError::invalid_ipv4_address);
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xff);
    if (i) out.push_back('.');
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

std::expected<Ipv6, ParseError> parse_ipv6(std::string_view s) {
  const auto fail = std::unexpected(ParseError::invalid_ipv6_address);
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  auto is_digit = [](int c) { return c >= '0' && c <= '9'; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // The "::" itself advances `piece`, reserving one zero piece, so an address with "::" and
    // eight explicit pieces fails at piece == 8.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_digit(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_digit(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // Backs up over the hex digits just read and re-reads them as the first decimal number of an
      // embedded IPv4 address. That address needs two free pieces, hence piece must be at most 6.
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail;
        }
        if (!is_digit(at(p))) return fail;
        // A number with a leading zero, such as "01", fails; "0" alone is accepted.
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return fail;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces written after "::" to the end of the array, swapping from the back: "1::2"
    // leaves 1 at index 0 and moves 2 from index 2 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

}  // namespace

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // Finds the first longest run of zero pieces. `best` starts at 1, so only runs of two or more
  // are compressed, and a tie keeps the earlier run.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // The ':' after the previous piece is already written, so one more makes "::"; [1, 0, 0, 0,
      // 0, 0, 0, 0] gives "1::".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (a[i] >> shift) & 15;
      // Leading zero nibbles are skipped, but the last nibble is always written, so a zero piece
      // prints as "0".
      if (d || started || shift == 0) {
        out.push_back(hex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::invalid_ipv6_address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    std::string text = "[";
    text += ipv6_text(*address);
    text += ']';
    return ParsedHost{HostKind::ipv6, std::move(text)};
  }
  if (!special) {
    for (char c : input)
      if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
        return std::unexpected(ParseError::invalid_domain_character);
    std::string text;
    text.reserve(input.size());
    append_encoded(text, input, c0_control_set);
    return ParsedHost{HostKind::opaque, std::move(text)};
  }
  std::string decoded = percent_decode(input);
  if (!text::valid_utf8(decoded)) decoded = text::replace_invalid_utf8(decoded);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected(ascii.error());
  for (char c : *ascii)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
      return std::unexpected(ParseError::invalid_domain_character);
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    return ParsedHost{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return ParsedHost{HostKind::domain, std::move(*ascii)};
}

}  // namespace qm::url
