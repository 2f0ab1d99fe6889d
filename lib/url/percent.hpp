// Percent-encode sets of the URL Standard and the byte-wise encoder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::url {

// One bit per byte value: set means the byte is written as "%XX".
class EncodeSet {
 public:
  constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

  // The C0 control set: C0 controls and every byte above "~".
  static constexpr EncodeSet c0_control() {
    EncodeSet s;
    for (unsigned c = 0; c < 0x20; ++c) s.add(c);
    for (unsigned c = 0x7f; c < 0x100; ++c) s.add(c);
    return s;
  }
  constexpr EncodeSet with(std::string_view chars) const {
    EncodeSet s = *this;
    for (char c : chars) s.add(static_cast<unsigned char>(c));
    return s;
  }

 private:
  constexpr void add(unsigned c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
  std::array<std::uint64_t, 4> bits_{};
};

inline constexpr EncodeSet c0_control_set = EncodeSet::c0_control();
inline constexpr EncodeSet fragment_set = c0_control_set.with(" \"<>`");
inline constexpr EncodeSet query_set = c0_control_set.with(" \"#<>");
inline constexpr EncodeSet special_query_set = query_set.with("'");
inline constexpr EncodeSet path_set = query_set.with("?^`{}");
inline constexpr EncodeSet userinfo_set = path_set.with("/:;=@[\\]|");
inline constexpr EncodeSet component_set = userinfo_set.with("$%&+,");
// Every byte but ASCII letters, digits and "-._~": what a path segment
// made of outside text needs, so no byte of it can end the segment.
inline constexpr EncodeSet all_but_unreserved_set = component_set.with("!'()*");

// Appends `c` to `out`, percent-encoded when `set` holds it.
inline void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
  if (!set.contains(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

inline void append_encoded(std::string& out, std::string_view s, const EncodeSet& set) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!set.contains(c)) continue;
    out.append(s.substr(run, i - run));
    append_encoded(out, c, set);
    run = i + 1;
  }
  out.append(s.substr(run));
}

// The value of a hex digit, or -1.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every "%XX" with two hex digits; other bytes pass through.
std::string percent_decode(std::string_view s);

}  // namespace qm::url
