// UTF-8 validity: ill-formed sequences become U+FFFD, as the URL Standard's
// decoding (and the Unicode strings it works on) would have them.
#pragma once

#include <string>
#include <string_view>

namespace qm::url {

bool is_valid_utf8(std::string_view s);
// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

}  // namespace qm::url
