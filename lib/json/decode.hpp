// Typed reading of already-parsed values (tool arguments, buffered records):
// the same messages as the pull reader's typed reads, without a position.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "lib/json/describe.hpp"
#include "lib/json/value.hpp"

namespace qm::json {

// The failure of a typed read: the message alone.
template <class T>
using Decoded = std::expected<T, std::string>;

// The string, else "invalid type: {describe(v)}, expected {expected}".
Decoded<std::string> string_from(const Value& v, std::string_view expected = "a string");

// An integer of T's width. An integer outside it: "invalid value: integer
// `N`, expected {expected}"; a float: "invalid type: floating point `X`,
// expected ..."; anything else: the wrong-type message.
Decoded<std::int64_t> signed_from(const Value& v, std::int64_t lo, std::int64_t hi, std::string_view expected);
Decoded<std::uint64_t> unsigned_from(const Value& v, std::uint64_t hi, std::string_view expected);

template <std::integral T>
Decoded<T> integer_from(const Value& v, std::string_view expected = integer_name<T>()) {
  if constexpr (std::is_signed_v<T>) {
    auto r = signed_from(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected);
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<T>(*r);
  } else {
    auto r = unsigned_from(v, std::numeric_limits<T>::max(), expected);
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<T>(*r);
  }
}

}  // namespace qm::json
