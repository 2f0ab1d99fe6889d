// The Encoding Standard's "decode" as far as this program needs it: label
// lookup, byte-order-mark sniffing and decoding with replacement.
//
// Decoded fully: UTF-8, UTF-16LE, UTF-16BE, windows-1252 (which the labels
// "iso-8859-1", "latin1" and "ascii" name too), x-user-defined and
// replacement. The other legacy encodings are recognised by their labels but
// carry no tables here: their ASCII bytes decode as ASCII and every other
// byte becomes U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::encoding {

struct Encoding {
  std::string_view name;  // the standard's name: "UTF-8", "windows-1252", ...

  friend bool operator==(const Encoding&, const Encoding&) = default;
};

inline constexpr Encoding UTF_8{"UTF-8"};

// "get an encoding": ASCII white space around the label is ignored and
// letters match without regard to ASCII case. None for an unknown label.
std::optional<Encoding> for_label(std::string_view label);

// Whether decode() carries the whole table of `encoding` (see above).
bool fully_decoded(Encoding encoding);

// "decode": a UTF-8, UTF-16LE or UTF-16BE byte-order mark at the start
// overrides `encoding` and is dropped; malformed input becomes U+FFFD. The
// result is UTF-8.
std::string decode(std::string_view bytes, Encoding encoding);

// UTF-8 decoding without byte-order-mark handling; each maximal ill-formed
// subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qm::encoding
