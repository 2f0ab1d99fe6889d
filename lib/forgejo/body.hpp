// Reading a forge answer's body as JSON.
#pragma once

#include <string_view>

#include "lib/json/value.hpp"
#include "lib/report/report.hpp"

namespace qm::forgejo {

// The whole body as one JSON value; a body that is not exactly one JSON
// value (with blanks around it) fails.
Result<json::Value> parse_body(std::string_view body);

}  // namespace qm::forgejo
