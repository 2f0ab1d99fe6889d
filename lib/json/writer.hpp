// The JSON writer: compact (JSON-RPC lines) or two-space pretty (tool results,
// keys.json). Streaming, so records write their members in declaration order.
//
// Pretty layout: every member and element on a line of its own, indented two
// spaces per level; "key": value; "," after all but the last; the closing
// bracket on its own line at the opening line's indentation; "{}" and "[]"
// for empty containers; "\n" line ends; no line feed after the document.
// Compact: no white space at all.
//
// Strings: `"` `\` as \" \\, U+0008/09/0A/0C/0D as \b \t \n \f \r, other
// bytes below 0x20 as \u00xx (lower-case hex); nothing else escaped.
// Doubles: shortest round-trip digits ("1.0", "0.1", "1e21", "1.5e-7",
// "-0.0", "1.2345678901234568e20"); NaN and infinities as null.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json/value.hpp"

namespace qm::json {

// pretty_in_string: the pretty text escaped as the content of a JSON string
// (what write_string would make of the pretty text, less the quotes around
// it), written in the same pass.
enum class Style { compact, pretty, pretty_in_string };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; the member's value follows with one call.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void integer(std::uint64_t u);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> &&
           !std::same_as<T, std::uint64_t>) void integer(T i) {
    if constexpr (std::is_signed_v<T>) integer(static_cast<std::int64_t>(i));
    else integer(static_cast<std::uint64_t>(i));
  }
  void number(double d);
  void string(std::string_view s);
  void value(const Value& v);

 private:
  bool pretty() const { return style_ != Style::compact; }
  void text(std::string_view s);
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  std::string& out_;
  Style style_;
  int depth_ = 0;
  bool first_ = true;       // the open container has no element yet
  bool after_key_ = false;  // a key was written; its value comes next
};

// The whole value as compact or pretty text.
std::string write(const Value& v);
std::string write_pretty(const Value& v);

// Appends the escaped text of `s` between double quotes.
void write_string(std::string& out, std::string_view s);
// Appends what write_string writes for `s`, itself escaped as the content
// of a JSON string.
void write_string_in_string(std::string& out, std::string_view s);
// Appends the shortest round-trip form of a finite double ("1.0", "1e21").
void write_double(std::string& out, double d);

}  // namespace qm::json
