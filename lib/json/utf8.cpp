/*
 * Checks that bytes form well-formed UTF-8. It rejects overlong forms, encoded surrogates, code
 * points above U+10FFFF and truncated sequences, and it skips runs of ASCII eight bytes at a time.
 */
#include "lib/json/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qm::json {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t at) { return at < n && (p[at] & 0xC0) == 0x80; };
  auto in = [&](std::size_t at, unsigned char lo, unsigned char hi) {
    return at < n && p[at] >= lo && p[at] <= hi;
  };
  while (i < n) {
    // Fast path: if no byte of the next eight has its top bit set, all eight are ASCII and are
    // accepted together. A tail shorter than eight bytes is checked one byte at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!(w & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // After E0 the second byte must be A0..BF to rule out overlong forms. After ED it must be
      // 80..9F, which excludes the surrogates U+D800..U+DFFF.
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (!in(i + 1, lo, hi) || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // After F0 the second byte must be 90..BF to rule out overlong forms. After F4 it must be
      // 80..8F, so nothing past U+10FFFF passes.
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!in(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace qm::json
