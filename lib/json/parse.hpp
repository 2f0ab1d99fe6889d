// Whole-document reading: one JSON text in, one value out.
#pragma once

#include <string_view>

#include "lib/json/value.hpp"
#include "lib/report/report.hpp"

namespace qm::json {

// Reads one JSON text (RFC 8259, UTF-8), white space allowed around it and
// nothing else after it. A failure's message is the reader's message with
// " at line L column C" (see reader.hpp). Objects with a repeated key keep
// the last member.
Result<Value> parse(std::string_view text);

}  // namespace qm::json
