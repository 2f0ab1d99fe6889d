// The texts of reading failures: the description of the value met and the
// message templates shared by every typed reader (the store reader, the tool
// argument decoders, the forge records). None of these carries a position;
// `at_position` adds one.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/json/value.hpp"

namespace qm::json {

// Line counted from 1; column = bytes between the start of the line and the
// position (0 at the very start of a line).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// "{message} at line {line} column {column}".
std::string at_position(std::string_view message, Position pos);

// The description of the value met:
//   null                  -> "null"
//   true / false          -> "boolean `true`"
//   integer               -> "integer `5`"
//   other number          -> "floating point `2.5`" (written as the writer
//                            writes doubles: "1.0", "1e21")
//   string                -> "string \"x\"" (\" \\ \t \n \r \0, other control
//                            characters as \u{1b})
//   array / object        -> "sequence" / "map"
std::string describe(const Value& v);
std::string describe_bool(bool b);
std::string describe_integer(std::int64_t i);
std::string describe_integer(std::uint64_t u);
std::string describe_float(double d);
std::string describe_string(std::string_view s);

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `{name}`"
std::string missing_field(std::string_view name);
// "duplicate field `{name}`"
std::string duplicate_field(std::string_view name);
// "unknown variant `{variant}`, expected ..." where the names are joined as
// "there are no variants" (none), "`A`" (one), "`A` or `B`" (two),
// "one of `A`, `B`, `C`" (more).
std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> names);

// The expectation text of an integer width: "i8", "u16", "i64", ...
template <std::integral T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1) return s ? "i8" : "u8";
  else if constexpr (sizeof(T) == 2) return s ? "i16" : "u16";
  else if constexpr (sizeof(T) == 4) return s ? "i32" : "u32";
  else return s ? "i64" : "u64";
}

}  // namespace qm::json
