/*
 * Quotes bytes for display, escaping quotes, backslashes and control characters, C1 controls
 * included when encoded as two UTF-8 bytes; any other byte, invalid UTF-8 too, is copied
 * unchanged.
 */
#include "lib/text/quote.hpp"

namespace qm::text {

namespace {

// "\u{" with the code point in lower-case hex, no leading zeros, and "}".
void append_code_point_escape(std::string& out, unsigned c) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u{";
  if (c >= 0x10) out += HEX[c >> 4];
  out += HEX[c & 15];
  out += '}';
}

}  // namespace

bool append_c1_escape(std::string& out, std::string_view s, std::size_t& i) {
  // U+0080..U+009F are C2 80..C2 9F; the size check keeps s[i + 1] inside `s`.
  if (static_cast<unsigned char>(s[i]) != 0xC2 || i + 1 >= s.size()) return false;
  const auto next = static_cast<unsigned char>(s[i + 1]);
  if (next < 0x80 || next > 0x9F) return false;
  // The second byte equals the code point: C2 9B is U+009B.
  append_code_point_escape(out, next);
  // The caller's loop step then moves past the second byte.
  ++i;
  return true;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        // C0 controls without a short escape, and DEL.
        if (c < 0x20 || c == 0x7F) {
          append_code_point_escape(out, c);
        } else if (!append_c1_escape(out, s, i)) {
          out += s[i];
        }
    }
  }
  out += '"';
}

}  // namespace qm::text
