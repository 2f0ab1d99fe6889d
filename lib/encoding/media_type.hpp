// The charset parameter of a Content-Type value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::encoding {

// The value of the "charset" parameter (unquoted) when `content_type` is a
// valid media type (type "/" subtype, then "; name=value" parameters whose
// values are tokens or quoted strings) that has one; otherwise none.
std::optional<std::string> charset_parameter(std::string_view content_type);

}  // namespace qm::encoding
