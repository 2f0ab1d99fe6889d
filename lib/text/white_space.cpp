/*
 * Finds Unicode White_Space characters in UTF-8 text by decoding one-, two- and three-byte
 * sequences in place, and builds trimming, first-word and word-splitting on that decoder. space_at
 * reads forward from a byte offset and space_before reads backward from an end offset. Every
 * result is a view into the caller's string, so it is valid only while that string lives.
 */
#include "lib/text/white_space.hpp"

#include <cstddef>

namespace qm::text {

namespace {

// The length of the white-space character at `i`, or 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  // Example: U+00A0 is C2 A0; (0x02 << 6) | 0x20 gives 0xA0, so 2 is returned.
  if (c >= 0xC2 && c <= 0xDF && left >= 2) {
    return (b(1) & 0xC0) == 0x80 && is_white_space(((c & 0x1F) << 6) | (b(1) & 0x3F)) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3) {
    char32_t cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 && is_white_space(cp) ? 3 : 0;
  }
  // Four-byte sequences and bytes that cannot start a sequence land here; none of the code points
  // accepted by is_white_space needs four bytes.
  return 0;
}

// The start of the white-space character ending at `end`, or `end`.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Tries lengths 1, 2 and 3 and keeps the first whose sequence decodes to exactly `len` bytes. A
  // lone continuation byte makes space_at return 0, so it never matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return end - len;
  }
  return end;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t before = space_before(s, end);
    if (before == end) break;
    end = before;
  }
  return s.substr(start, end - start);
}

std::string_view first_word(std::string_view s) {
  s = trim_white_space(s);
  std::size_t i = 0;
  while (i < s.size() && space_at(s, i) == 0) ++i;
  return s.substr(0, i);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> found;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = space_at(s, i); n != 0) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && space_at(s, i) == 0) ++i;
    found.push_back(s.substr(start, i - start));
  }
  return found;
}

}  // namespace qm::text
