// UTF-8 well-formedness for modules that take outside bytes: no overlong
// forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string>
#include <string_view>

namespace qm::text {

bool valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD, as
// decoders that must not fail (the URL parser, lossy text) have it.
std::string replace_invalid_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF). A surrogate is
// written as its own three bytes, which are not UTF-8: callers that may meet
// a lone one decide whether that is refused later or replaced first.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace qm::text
