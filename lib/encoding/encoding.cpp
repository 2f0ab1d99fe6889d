/*
 * Decodes bytes to UTF-8 text under an encoding found by label or given directly. Labels are
 * trimmed, lower-cased and binary-searched in a table that a compile-time check keeps sorted.
 * decode lets a leading byte order mark override the encoding. It then picks by name among UTF-8
 * repair, a UTF-16 decoder that pairs surrogates, and a byte-by-byte decoder whose per-encoding
 * mapping covers bytes from 0x80 up.
 */
#include "lib/encoding/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "lib/text/ascii.hpp"
#include "lib/text/utf8.hpp"

namespace qm::encoding {

namespace {

struct Label {
  std::string_view label;
  std::string_view name;
};

constexpr Label LABELS[] = {
#include "lib/encoding/labels.inc"
};

// lower_bound in for_label is only correct on a sorted table, so an unsorted table fails the
// build.
static_assert(std::ranges::is_sorted(LABELS, {}, &Label::label));

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit_at = [&](std::size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    // Big-endian reads bytes 0x00 0x41 as unit 0x0041, and little-endian reads them as 0x4100.
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::optional<char32_t> lead;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t unit = unit_at(i);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Example: lead 0xD83D then trail 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        text::append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // A lead surrogate without its trail; the unit is read afresh.
      out.append(REPLACEMENT_CHARACTER);
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.append(REPLACEMENT_CHARACTER);
    } else {
      text::append_utf8(out, unit);
    }
  }
  // A dangling byte or lead surrogate at the end is one error.
  if (lead || i < bytes.size()) out.append(REPLACEMENT_CHARACTER);
  return out;
}

// index-windows-1252 for 0x80..0x9F; every other byte is its own code point.
constexpr std::array<char16_t, 32> WINDOWS_1252_HIGH = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

template <class HighByte>
std::string decode_bytewise(std::string_view bytes, HighByte high) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (auto c = high(b)) {
      text::append_utf8(out, *c);
    } else {
      out.append(REPLACEMENT_CHARACTER);
    }
  }
  return out;
}

// On a match, `length` is set to the mark's size for the caller to strip; otherwise it is left
// untouched.
std::optional<Encoding> sniff_bom(std::string_view bytes, std::size_t& length) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    length = 3;
    return UTF_8;
  }
  if (bytes.starts_with("\xFE\xFF")) {
    length = 2;
    return Encoding{"UTF-16BE"};
  }
  if (bytes.starts_with("\xFF\xFE")) {
    length = 2;
    return Encoding{"UTF-16LE"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Encoding> for_label(std::string_view label) {
  while (!label.empty() && is_ascii_white_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_white_space(label.back())) label.remove_suffix(1);
  const std::string lowered = text::ascii_lowercase(label);
  // Example: UTF-8 with surrounding spaces is searched for as utf-8. lower_bound may land on a
  // neighbouring label, so the exact compare decides.
  auto it = std::ranges::lower_bound(LABELS, std::string_view(lowered), {}, &Label::label);
  if (it == std::end(LABELS) || it->label != lowered) return std::nullopt;
  return Encoding{it->name};
}

bool fully_decoded(Encoding encoding) {
  constexpr std::string_view FULL[] = {"UTF-8",        "UTF-16LE",       "UTF-16BE",
                                       "windows-1252", "x-user-defined", "replacement"};
  // These six are the names decode handles itself; any other encoding turns every byte from 0x80
  // up into the replacement character.
  return std::ranges::find(FULL, encoding.name) != std::end(FULL);
}

std::string utf8_lossy(std::string_view bytes) { return text::replace_invalid_utf8(bytes); }

std::string decode(std::string_view bytes, Encoding encoding) {
  std::size_t bom = 0;
  // A byte order mark wins over the given encoding and is not kept in the text.
  if (auto sniffed = sniff_bom(bytes, bom)) {
    encoding = *sniffed;
    bytes.remove_prefix(bom);
  }
  const std::string_view name = encoding.name;
  if (name == "UTF-8") return utf8_lossy(bytes);
  if (name == "UTF-16LE") return decode_utf16(bytes, false);
  if (name == "UTF-16BE") return decode_utf16(bytes, true);
  // Any non-empty input becomes one replacement character, whatever its length.
  if (name == "replacement") return bytes.empty() ? std::string() : std::string(REPLACEMENT_CHARACTER);
  if (name == "windows-1252") {
    return decode_bytewise(bytes, [](unsigned char b) -> std::optional<char32_t> {
      // 0x80..0x9F index the table at b - 0x80, so 0x9F is entry 31. From 0xA0 up the byte is its
      // own code point, so 0xE9 gives U+00E9.
      return b < 0xA0 ? WINDOWS_1252_HIGH[b - 0x80] : char32_t{b};
    });
  }
  if (name == "x-user-defined") {
    // Each high byte maps to b + 0xF700: 0x80 gives 0xF780 and 0xFF gives 0xF7FF.
    return decode_bytewise(bytes, [](unsigned char b) -> std::optional<char32_t> { return 0xF780 + b - 0x80; });
  }
  return decode_bytewise(bytes, [](unsigned char) -> std::optional<char32_t> { return std::nullopt; });
}

}  // namespace qm::encoding
