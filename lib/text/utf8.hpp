// Small text checks shared by modules that take outside bytes.
#pragma once

#include <string_view>

namespace qm::text {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace qm::text
