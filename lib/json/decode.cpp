/*
 * Reads typed values out of an already-built Value, giving either the value or a message from
 * describe.cpp's templates.
 */
#include "lib/json/decode.hpp"

namespace qm::json {

Decoded<std::string> string_from(const Value& v, std::string_view expected) {
  if (v.is_string()) return v.as_string();
  return std::unexpected(invalid_type(describe(v), expected));
}

Decoded<std::int64_t> signed_from(const Value& v, std::int64_t lo, std::int64_t hi, std::string_view expected) {
  const auto& st = v.storage();
  if (auto* i = std::get_if<std::int64_t>(&st)) {
    // A signed integer is checked against both bounds. For i8, -200 gives "invalid value: integer
    // `-200`, expected i8".
    if (*i < lo || *i > hi) return std::unexpected(invalid_value(describe_integer(*i), expected));
    return *i;
  }
  if (auto* u = std::get_if<std::uint64_t>(&st)) {
    // An unsigned integer can only fail above `hi`: for i8, 200 fails.
    if (*u > static_cast<std::uint64_t>(hi)) return std::unexpected(invalid_value(describe_integer(*u), expected));
    return static_cast<std::int64_t>(*u);
  }
  return std::unexpected(invalid_type(describe(v), expected));
}

Decoded<std::uint64_t> unsigned_from(const Value& v, std::uint64_t hi, std::string_view expected) {
  const auto& st = v.storage();
  if (auto* u = std::get_if<std::uint64_t>(&st)) {
    if (*u > hi) return std::unexpected(invalid_value(describe_integer(*u), expected));
    return *u;
  }
  // An integer stored signed is refused as an invalid value, whatever its sign.
  if (auto* i = std::get_if<std::int64_t>(&st)) return std::unexpected(invalid_value(describe_integer(*i), expected));
  return std::unexpected(invalid_type(describe(v), expected));
}

}  // namespace qm::json
