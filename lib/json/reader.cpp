#include "lib/json/reader.hpp"

namespace qm::json {

// Placeholder bodies until the reader lands.
Position Reader::position_of(std::size_t) const { return {}; }
Report Reader::error(std::string_view m) const { return Report(at_position(m, position())); }
Report Reader::peek_error(std::string_view m) const { return error(m); }
std::optional<char> Reader::peek_token() { return peek_byte(); }
Result<Token> Reader::peek_value() { return fail("unimplemented"); }
Result<Value> Reader::read_value() { return fail("unimplemented"); }
Result<void> Reader::skip_value() { return fail("unimplemented"); }
Report Reader::invalid_type(std::string_view) { return Report("unimplemented"); }
Result<std::string> Reader::read_string(std::string_view) { return fail("unimplemented"); }
Result<void> Reader::begin_object(std::string_view) { return fail("unimplemented"); }
Result<std::optional<std::string_view>> Reader::next_key() { return fail("unimplemented"); }
Result<void> Reader::colon() { return fail("unimplemented"); }
Result<void> Reader::end_object() { return fail("unimplemented"); }
Report Reader::fail_in_object(std::string_view) { return Report("unimplemented"); }
Result<void> Reader::begin_array(std::string_view) { return fail("unimplemented"); }
Result<bool> Reader::next_element() { return fail("unimplemented"); }
Result<void> Reader::end_array() { return fail("unimplemented"); }
Report Reader::fail_in_array(std::string_view) { return Report("unimplemented"); }
Result<void> Reader::end() { return fail("unimplemented"); }
Result<std::int64_t> Reader::read_signed_in(std::int64_t, std::int64_t, std::string_view) {
  return fail("unimplemented");
}
Result<std::uint64_t> Reader::read_unsigned_in(std::uint64_t, std::string_view) {
  return fail("unimplemented");
}

}  // namespace qm::json
