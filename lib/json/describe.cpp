/*
 * Builds the texts of reading failures: one description of the value met, and fixed message
 * templates into which each reader puts that description and its own expectation. Integers, floats
 * and strings are written so that no two kinds look alike.
 */
#include "lib/json/describe.hpp"

#include <cmath>

#include <fmt/format.h>

#include "lib/json/writer.hpp"
#include "lib/text/quote.hpp"

namespace qm::json {

std::string at_position(std::string_view message, Position pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string describe_integer(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string describe_integer(std::uint64_t u) { return fmt::format("integer `{}`", u); }

// Floats read as the writer writes them ("1.0", "1e21"), so a float never
// looks like an integer.
std::string describe_float(double d) {
  std::string text = "floating point `";
  // NaN and the infinities get fixed words rather than going through write_double.
  if (std::isnan(d)) text += "NaN";
  else if (std::isinf(d)) text += d < 0 ? "-inf" : "inf";
  else write_double(text, d);
  text += '`';
  return text;
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  // Reserves room for "string " and the two quotes; escapes can still make the string grow.
  out.reserve(s.size() + 9);
  text::append_quoted(out, s);
  return out;
}

std::string describe(const Value& v) {
  const auto& st = v.storage();
  // These cases follow the order of the storage's alternatives. std::get names each alternative's
  // type, so the numbers must match that order.
  switch (st.index()) {
    case 0: return "null";
    case 1: return describe_bool(std::get<bool>(st));
    case 2: return describe_integer(std::get<std::int64_t>(st));
    case 3: return describe_integer(std::get<std::uint64_t>(st));
    case 4: return describe_float(std::get<double>(st));
    case 5: return describe_string(std::get<std::string>(st));
    case 6: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, expected ", variant);
  auto it = names.begin();
  switch (names.size()) {
    // For example, ("x", {"a", "b", "c"}) gives "unknown variant `x`, expected one of `a`, `b`,
    // `c`".
    case 0: out += "there are no variants"; break;
    case 1: out += fmt::format("`{}`", it[0]); break;
    case 2: out += fmt::format("`{}` or `{}`", it[0], it[1]); break;
    default:
      out += "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", it[i]);
      }
  }
  return out;
}

}  // namespace qm::json
