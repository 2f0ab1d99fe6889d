/*
 * Reads one value with the pull reader, then refuses anything but blanks after it.
 */
#include "lib/json/parse.hpp"

#include "lib/json/reader.hpp"

namespace qm::json {

Result<Value> parse(std::string_view text) {
  Reader r(text);
  QM_TRY(Value v, r.read_value());
  QM_TRY_VOID(r.end());
  return v;
}

}  // namespace qm::json
