// Domain to ASCII. ASCII domains are only lower-cased, as the URL Standard
// allows; other domains go label by label through libidn2's UTS #46
// non-transitional processing.
//
// libidn2 applies IDNA2008 rules the URL Standard does not: it refuses
// symbols and punctuation (U+2603 SNOWMAN, U+2665) that UTS #46 keeps, and
// hyphens at the start, the end or in the third and fourth place of a label,
// and labels longer than DNS allows.
// A label refused for one of those is mapped here instead: the ignored code
// points dropped, NFKC-normalised, then lower-cased, and accepted only when every code
// point is a letter, mark, number, punctuation or symbol and none is
// right-to-left (whose bidi rules only libidn2 checks).
#include <idn2.h>
#include <unicase.h>
#include <unictype.h>
#include <uninorm.h>
#include <unistr.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "lib/text/ascii.hpp"
#include "lib/url/host.hpp"
#include "lib/url/punycode.hpp"

namespace qm::url {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Code points UTS #46 maps to nothing, some of them newer than libidn2's
// tables (the Hangul fillers, U+17B4, U+17B5, U+1D173 to U+1D17A).
bool is_ignored(char32_t c) {
  return c == 0xad || c == 0x34f || c == 0x115f || c == 0x1160 || c == 0x17b4 || c == 0x17b5 ||
         (c >= 0x180b && c <= 0x180f) || c == 0x200b || (c >= 0x2060 && c <= 0x2064) || (c >= 0x206a && c <= 0x206f) ||
         c == 0x3164 || (c >= 0xfe00 && c <= 0xfe0f) || c == 0xfeff || c == 0xffa0 || (c >= 0x1bca0 && c <= 0x1bca3) ||
         (c >= 0x1d173 && c <= 0x1d17a) || (c >= 0xe0100 && c <= 0xe01ef);
}

// Symbols and the like that UTS #46 still refuses.
bool is_refused_symbol(char32_t c) { return c == 0xfffc || c == 0xfffd || (c >= 0x2ff0 && c <= 0x2fff); }

// `label` (valid UTF-8) without its ignored code points; U+1E9E becomes
// U+00DF, which libidn2's tables would make "ss".
std::string without_ignored(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  const auto* p = reinterpret_cast<const uint8_t*>(label.data());
  const auto* end = p + label.size();
  while (p < end) {
    ucs4_t c;
    int n = u8_mbtouc(&c, p, end - p);
    if (c == 0x1e9e) {
      out += "\xC3\x9F";
    } else if (!is_ignored(c)) {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
  return out;
}

std::optional<std::string> map_symbol_label(const std::string& utf8) {
  // Compatibility mapping first: it can yield capitals (U+1D608 is "A")
  // that the lower-casing must still see.
  std::size_t normal_length = 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> normal(
      u8_normalize(UNINORM_NFKC, reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), nullptr, &normal_length),
      &std::free);
  if (!normal) return std::nullopt;
  std::size_t length = 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> mapped(
      u8_tolower(normal.get(), normal_length, nullptr, UNINORM_NFKC, nullptr, &length), &std::free);
  if (!mapped) return std::nullopt;

  std::vector<char32_t> points;
  bool ascii = true;
  for (std::size_t i = 0; i < length;) {
    ucs4_t c;
    int n = u8_mbtouc(&c, mapped.get() + i, length - i);
    if (n <= 0) return std::nullopt;
    i += n;
    // A mapping that yields a label separator is refused, not split.
    if (c == '.' || c == 0x3002 || c == 0xff0e || c == 0xff61) return std::nullopt;
    if (c >= 0x80) {
      ascii = false;
      if (uc_is_general_category(c, UC_CATEGORY_C) || uc_is_general_category(c, UC_CATEGORY_Z) || is_refused_symbol(c))
        return std::nullopt;
      int bidi = uc_bidi_category(c);
      if (bidi == UC_BIDI_R || bidi == UC_BIDI_AL || bidi == UC_BIDI_AN) return std::nullopt;
      if (points.empty() && uc_is_general_category(c, UC_CATEGORY_M)) return std::nullopt;
    }
    points.push_back(c);
  }
  std::string out(reinterpret_cast<const char*>(mapped.get()), length);
  if (ascii) return out;
  auto encoded = punycode_encode(points);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

struct FreeIdn2 {
  void operator()(uint8_t* p) const { idn2_free(p); }
};

// libidn2 on one label; its return code when it fails.
std::expected<std::string, int> lookup(const std::string& label) {
  uint8_t* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out, IDN2_NONTRANSITIONAL);
  std::unique_ptr<uint8_t, FreeIdn2> owned(out);
  if (rc != IDN2_OK) return std::unexpected(rc);
  return std::string(reinterpret_cast<const char*>(out));
}

bool has_ace_prefix(std::string_view label) {
  return label.size() >= 4 && text::ascii_iequals(label.substr(0, 4), "xn--");
}

std::expected<std::string, ParseError> label_to_ascii(std::string_view label) {
  if (is_ascii(label) && !has_ace_prefix(label)) {
    return text::ascii_lowercase(label);
  }
  // libidn2 reads up to a NUL byte; a NUL is a forbidden domain code point.
  if (label.find('\0') != std::string_view::npos) return std::unexpected(ParseError::invalid_domain_character);
  std::string input = without_ignored(label);
  if (input.empty()) return input;
  auto result = lookup(input);
  if (result) return *result;
  const int rc = result.error();
  const bool idna2008_only = rc == IDN2_DISALLOWED || rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND ||
                             rc == IDN2_TOO_BIG_LABEL || rc == IDN2_PUNYCODE_BIG_OUTPUT;
  if (!idna2008_only || has_ace_prefix(label)) return std::unexpected(ParseError::idna_error);
  auto mapped = map_symbol_label(input);
  if (!mapped) return std::unexpected(ParseError::idna_error);
  return *mapped;
}

// U+3002, U+FF0E and U+FF61 separate labels like ".".
std::string unify_dots(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
      out.push_back('.');
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) {
    return text::ascii_lowercase(domain);
  }
  std::string unified = unify_dots(domain);
  std::string out;
  out.reserve(unified.size() + 16);
  std::string_view rest = unified;
  while (true) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (!label.empty()) {
      auto ascii = label_to_ascii(label);
      if (!ascii) return ascii;
      out += *ascii;
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    rest.remove_prefix(dot + 1);
  }
  if (out.empty()) return std::unexpected(ParseError::idna_error);
  return out;
}

}  // namespace qm::url
