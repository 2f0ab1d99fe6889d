// What every system shares: UTF-16 conversion and the forms built on the
// per-system reads.
#include <fmt/format.h>

#include "lib/sys/backend.hpp"
#include "lib/sys/sys.hpp"
#include "lib/text/utf8.hpp"

namespace qm::sys {

namespace {

// High surrogates are D800 to DBFF, low ones DC00 to DFFF.
bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c < 0xDC00; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c < 0xE000; }

}  // namespace

// Only a high surrogate followed by a low one is joined; any other surrogate goes to append_utf8
// alone and becomes its three-byte form.
std::string utf8_of_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      // U+1F600 is D83D DE00: (0x3D << 10) = 0xF400, plus 0x200 gives 0xF600, plus 0x10000 gives
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    text::append_utf8(out, c);
  }
  return out;
}

std::optional<std::u16string> utf16_of_utf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits give the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte or F8 and above give 0 and fail.
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0 || i + length > bytes.size()) return std::nullopt;
    // Keeps only the lead's payload bits; each continuation then adds six more.
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // The least value each length may carry: C0 80 decodes to 0, below 0x80, so that overlong
    // spelling of NUL fails.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Unlike valid_utf8, surrogates are let through here; that is how a lone one written by
    // utf8_of_utf16 comes back.
    if (c < smallest[length] || c > 0x10FFFF) return std::nullopt;
    // A surrogate pair written as two three-byte forms would give a second
    // spelling of a supplementary character: only lone ones come back.
    // (A low surrogate's form starts ED B0 to ED BF.)
    if (is_high_surrogate(c) && i + 4 < bytes.size() && static_cast<unsigned char>(bytes[i + 3]) == 0xED &&
        (static_cast<unsigned char>(bytes[i + 4]) & 0xF0) == 0xB0)
      return std::nullopt;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // 0x1F600 - 0x10000 = 0xF600; shifted right by ten it gives 0x3D, so D83D, and its low ten
      // bits 0x200 give DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    i += length;
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_value(name);
  // Stricter than env_value: a lone surrogate's bytes fail valid_utf8, so a Windows value that is
  // not UTF-16 gives none.
  if (!value || !text::valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string shown_path(const std::filesystem::path& path) { return text::replace_invalid_utf8(utf8_of_path(path)); }

std::string error_text(std::error_code code) {
  // A missing file on Linux gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", system_message(code), code.value());
}

std::string errno_text(int code) { return error_text(errno_error(code)); }

std::string last_error_text() { return error_text(last_error()); }

}  // namespace qm::sys
