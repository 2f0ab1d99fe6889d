#include "lib/json/describe.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qm::json {

std::string at_position(std::string_view message, Position pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string describe_integer(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string describe_integer(std::uint64_t u) { return fmt::format("integer `{}`", u); }

namespace {

// The shortest round-trip digits of a finite non-zero |d| and the decimal
// exponent of the first digit: d = 0.DIGITS * 10^point.
struct Shortest {
  char digits[24];
  int count = 0;
  int point = 0;
};

Shortest shortest(double d) {
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  Shortest s;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') s.digits[s.count++] = *p;
  int exp = 0;
  std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, res.ptr, exp);
  s.point = exp + 1;
  return s;
}

}  // namespace

// The way the description prints a float: plain decimal notation, never an
// exponent, with ".0" added when no fraction digit shows.
std::string describe_float(double d) {
  std::string text;
  if (std::isnan(d)) {
    text = "NaN";
  } else if (std::isinf(d)) {
    text = d < 0 ? "-inf" : "inf";
  } else {
    if (std::signbit(d)) text += '-';
    if (d == 0) {
      text += "0.0";
    } else {
      Shortest s = shortest(d);
      std::string_view digits(s.digits, s.count);
      if (s.point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-s.point), '0');
        text += digits;
      } else if (s.point >= s.count) {
        text += digits;
        text.append(static_cast<std::size_t>(s.point - s.count), '0');
        text += ".0";
      } else {
        text += digits.substr(0, s.point);
        text += '.';
        text += digits.substr(s.point);
      }
    }
  }
  return fmt::format("floating point `{}`", text);
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  out.reserve(s.size() + 9);
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string describe(const Value& v) {
  const auto& st = v.storage();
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

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, expected ", variant);
  auto it = names.begin();
  switch (names.size()) {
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
