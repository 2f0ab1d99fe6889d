// What the per-system sources give the shared one.
#pragma once

#include <string>
#include <system_error>

namespace qm::sys {

// The system's message for the error, without its number.
std::string system_message(std::error_code code);

}  // namespace qm::sys
