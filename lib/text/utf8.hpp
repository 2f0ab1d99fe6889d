// UTF-8 well-formedness for modules that take outside bytes: no overlong
// forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string>
#include <string_view>

namespace qm::text {

bool valid_utf8(std::string_view bytes);

// Appends the code point's UTF-8 form; a surrogate gets the three bytes
// its number would take, which are not UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD, as
// decoders that must not fail (the URL parser, lossy text) have it.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace qm::text
