/*
 * Checks, repairs and writes UTF-8: valid_utf8 and sequence_length narrow the second byte's range
 * by lead byte the same way, replace_invalid_utf8 uses sequence_length to swap each ill-formed
 * prefix for U+FFFD, and append_utf8 encodes code points without checking them.
 */
#include "lib/text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm::text {

// Runs of ASCII are skipped eight bytes at a time: the JSON reader checks
// every string with non-ASCII bytes through here.
bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t at) { return at < n && (p[at] & 0xC0) == 0x80; };
  auto in = [&](std::size_t at, unsigned char lo, unsigned char hi) { return at < n && p[at] >= lo && p[at] <= hi; };
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      // memcpy avoids an unaligned read; the mask tests each byte's high bit, so byte order does
      // not matter.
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
      // E0 80..9F would encode below U+0800, and ED A0..BF would be the surrogates D800..DFFF.
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // overlong
      unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // surrogates
      if (!in(i + 1, lo, hi) || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // overlong
      // F4 90 and above exceed U+10FFFF; leads F5 and above fall to the refusal below.
      unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
      if (!in(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// Length of the well-formed sequence at `i`, or the length of the maximal
// ill-formed prefix there, negated.
int sequence_length(std::string_view s, std::size_t i) {
  // Past the end b gives 0x100, which fails every range, so a cut-off sequence counts as an
  // ill-formed prefix.
  auto b = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100; };
  unsigned c = b(0);
  if (c < 0x80) return 1;
  int need;
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    // A lone continuation byte or an invalid lead is a prefix of one byte.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    unsigned n = b(k);
    // The lead and the k - 1 good bytes before are replaced together: E2 82 41 fails at k = 2, so
    // E2 82 becomes one U+FFFD and 41 is read next.
    if (n < lo || n > hi) return -k;
    // Only the second byte has a narrowed range.
    lo = 0x80;
    hi = 0xbf;
  }
  return need + 1;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // U+FFFD in UTF-8.
      out.append("\xEF\xBF\xBD");
      i += -n;
    }
  }
  return out;
}

// No range check: 0xE9 gives C3 A9, and a surrogate such as 0xD800 takes the three-byte branch.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace qm::text
