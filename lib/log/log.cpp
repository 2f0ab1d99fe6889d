#include "lib/log/log.hpp"

namespace qm::log {

// Placeholder until the formatter lands: nothing is installed, nothing written.
void install() {}
bool enabled(Level, std::string_view) { return false; }
void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}

}  // namespace qm::log
