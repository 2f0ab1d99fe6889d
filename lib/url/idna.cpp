// Domain to ASCII. ASCII domains are only lower-cased, as the URL Standard
// allows; other domains go label by label through libidn2's UTS #46
// non-transitional processing.
//
// libidn2 adds two IDNA2008 checks the URL Standard turns off: hyphens at
// the start, the end or in the third and fourth place of a label. A label
// refused only for that is converted with its hyphens swapped for a digit
// it does not hold (a digit passes the same bidi rules as a hyphen) and the
// hyphens are put back into the ASCII part of the result.
#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "lib/url/host.hpp"

namespace qm::url {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

struct FreeIdn2 {
  void operator()(uint8_t* p) const { idn2_free(p); }
};

// libidn2 on one label; its return code when it fails.
std::expected<std::string, int> lookup(const std::string& label) {
  uint8_t* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out,
                          IDN2_NONTRANSITIONAL);
  std::unique_ptr<uint8_t, FreeIdn2> owned(out);
  if (rc != IDN2_OK) return std::unexpected(rc);
  return std::string(reinterpret_cast<const char*>(out));
}

std::expected<std::string, ParseError> label_to_ascii(std::string_view label) {
  if (is_ascii(label) && !(label.size() >= 4 && ascii_lower(label[0]) == 'x' &&
                           ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')) {
    std::string out(label);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  std::string input(label);
  auto result = lookup(input);
  if (result) return *result;
  if (result.error() != IDN2_2HYPHEN && result.error() != IDN2_HYPHEN_STARTEND)
    return std::unexpected(ParseError::idna_error);

  std::size_t hyphens = 0;
  for (char c : input) hyphens += c == '-';
  for (char digit = '0'; digit <= '9'; ++digit) {
    if (input.find(digit) != std::string::npos) continue;
    std::string swapped = input;
    for (char& c : swapped)
      if (c == '-') c = digit;
    auto converted = lookup(swapped);
    if (!converted) return std::unexpected(ParseError::idna_error);
    std::string& out = *converted;
    // The ASCII code points of a Punycode label stand before its last "-".
    std::size_t begin = out.starts_with("xn--") ? 4 : 0;
    std::size_t end = begin ? out.rfind('-') : out.size();
    if (end == std::string::npos || end < begin) end = begin;
    std::size_t seen = 0;
    for (std::size_t i = begin; i < end; ++i) seen += out[i] == digit;
    if (seen != hyphens) continue;  // the mapping produced this digit too
    for (std::size_t i = begin; i < end; ++i)
      if (out[i] == digit) out[i] = '-';
    return out;
  }
  return std::unexpected(ParseError::idna_error);
}

// U+3002, U+FF0E and U+FF61 separate labels like ".".
std::string unify_dots(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
        rest.starts_with("\xEF\xBD\xA1")) {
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
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return out;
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
