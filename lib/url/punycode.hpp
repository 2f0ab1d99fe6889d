// Punycode (RFC 3492) encoding of one label's code points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::url {

// The Punycode form without the "xn--" prefix; nothing on overflow.
std::optional<std::string> punycode_encode(const std::vector<char32_t>& code_points);

}  // namespace qm::url
