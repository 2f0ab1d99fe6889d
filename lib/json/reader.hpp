// The pull reader: one object holding the input and its position, moved
// forward only by peeking at and consuming bytes. Every failure is created
// where the reader stands, as "{message} at line L column C" (describe.hpp),
// so typed readers get exact positions without building a tree first.
//
// Nesting: every array or object entered through begin_object/begin_array or
// read_value counts one level; entering the 128th level fails with
// "recursion limit exceeded". skip_value nests without limit.
//
// Where a failure is placed:
//  - malformed JSON: just past the first byte that breaks the syntax (the
//    reader does this itself);
//  - a value of the wrong kind (invalid_type, and the typed scalar reads
//    read_string / read_integer): just past the value when it is null, a
//    boolean, a number or a string; just before its opening bracket when it
//    is an array or an object;
//  - error(): where the reader stands now, e.g. just past a string just
//    read (a tag naming no variant);
//  - fail_in_object() / fail_in_array(): a failure that the typed code finds
//    inside a container (missing field, duplicate field, wrong length, a bad
//    member of a buffered value). The reader first skips white space and
//    consumes the closing bracket if it is next, then places the message
//    there. So a duplicate key is reported just past the key and the white
//    space after it (call it before colon()), a missing field just past the
//    closing brace (call it after next_key() gave nothing), and a fault in a
//    member value read with read_value() just past that value, its white
//    space and the enclosing closing bracket when the value was the last.
//
// Typical typed reading of an object:
//   QM_TRY_VOID(r.begin_object("struct Foo"));
//   while (true) {
//     QM_TRY(auto key, r.next_key());         // std::optional<std::string_view>
//     if (!key) break;
//     if (*key == "a") {
//       if (seen_a) return fail(r.fail_in_object(duplicate_field("a")));
//       QM_TRY_VOID(r.colon());
//       QM_TRY(a, r.read_string("a string"));
//     } else {
//       QM_TRY_VOID(r.colon());
//       QM_TRY_VOID(r.skip_value());
//     }
//   }
//   if (!seen_a) return fail(r.fail_in_object(missing_field("a")));
//   QM_TRY_VOID(r.end_object());
//   QM_TRY_VOID(r.end());                  // after the top-level value
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/describe.hpp"
#include "lib/json/value.hpp"
#include "lib/report/report.hpp"

namespace qm::json {

// The kind of the next value, told by its first byte.
enum class Token { null, boolean, number, string, array, object };

// Nesting at which entering one more array or object fails.
inline constexpr int RECURSION_LIMIT = 128;

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  // --- where the reader stands
  Position position() const { return position_of(index_); }
  std::size_t offset() const { return index_; }
  // The failure `message` at the current position.
  Report error(std::string_view message) const;
  // The failure `message` just past the next byte (at the end when none).
  Report peek_error(std::string_view message) const;

  // --- bytes
  // Skips white space (space, tab, line feed, carriage return) and shows the
  // next byte without consuming it; nothing at the end of the input.
  std::optional<char> peek_token() {
    // Most tokens follow another directly or after one blank (": ").
    if (index_ + 1 < in_.size()) {
      if (static_cast<unsigned char>(in_[index_]) > ' ') return in_[index_];
      if (in_[index_] == ' ' && static_cast<unsigned char>(in_[index_ + 1]) > ' ') return in_[++index_];
    }
    return skip_space_and_peek();
  }
  // Consumes the byte shown by the last peek.
  void discard() { ++index_; }

  // --- values
  // Skips white space and tells the kind of the next value. At the end:
  // "EOF while parsing a value"; a byte that starts no value: "expected value".
  Result<Token> peek_value();
  // Reads the next value whole (nesting counted; strings validated).
  Result<Value> read_value();
  // Reads past the next value of any kind and any nesting, checking only its
  // syntax (strings are not checked for UTF-8 or surrogates, numbers not for
  // range).
  Result<void> skip_value();
  // The wrong-type failure for the next value: "invalid type: {description},
  // expected {expected}", placed as the header says. A malformed scalar gives
  // its own syntax failure instead.
  Report invalid_type(std::string_view expected);

  // A string, else the wrong-type failure.
  Result<std::string> read_string(std::string_view expected = "a string");
  // An integer of T's width. Outside the width: "invalid value: integer `N`,
  // expected {expected}"; another number: "invalid type: floating point
  // `X`, expected ..."; any other value: the wrong-type failure.
  template <std::integral T>
  Result<T> read_integer(std::string_view expected = integer_name<T>());

  // --- objects
  // Enters an object (else the wrong-type failure with `expected`).
  Result<void> begin_object(std::string_view expected);
  // The next member's key, or nothing when the closing brace is next (it is
  // not consumed). Handles the commas; "expected `,` or `}`",
  // "trailing comma", "key must be a string", "EOF while parsing an object".
  // The view lives until the next read.
  Result<std::optional<std::string_view>> next_key();
  // The colon between a key and its value: "expected `:`".
  Result<void> colon();
  // Leaves the object: its closing brace ("trailing comma",
  // "trailing characters", "EOF while parsing an object").
  Result<void> end_object();
  // A failure found by typed code inside the object (see the header).
  Report fail_in_object(std::string_view message);

  // --- arrays
  Result<void> begin_array(std::string_view expected);
  // Whether another element follows (its comma consumed); false when the
  // closing bracket is next (not consumed). "expected `,` or `]`",
  // "trailing comma", "EOF while parsing a list".
  Result<bool> next_element();
  // Leaves the array: the closing bracket, or "trailing comma" /
  // "trailing characters" when more elements follow.
  Result<void> end_array();
  Report fail_in_array(std::string_view message);

  // --- end of the document: only white space may follow
  // ("trailing characters").
  Result<void> end();

 private:
  struct Number {
    enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };

  Position position_of(std::size_t index) const;
  std::optional<char> skip_space_and_peek();
  // error() / peek_error() as a failed result, kept out of line so that the
  // reading paths stay small.
  [[gnu::cold]] std::unexpected<Report> fail_here(std::string_view message) const;
  [[gnu::cold]] std::unexpected<Report> fail_next(std::string_view message) const;
  Result<void> enter();
  void leave() {
    ++remaining_depth_;
    first_ = false;  // the container left was an element of the one around it
  }
  Result<void> parse_ident(std::string_view rest);
  Result<Number> scan_number(bool skipping);
  struct NumberScan;  // the steps of scan_number
  Result<std::string_view> scan_string(bool validate);
  Result<std::string_view> scan_string_in_parts(bool validate);
  Result<void> parse_escape(std::string* out);
  Result<void> decode_hex_escape(std::uint16_t& out);
  // Defined inline in the reader: the steps of the few readers that walk
  // containers and values.
  Result<std::optional<char>> next_item(char close);
  Result<Token> peek_kind();
  static std::string describe_number(const Number& num);
  Result<std::int64_t> read_signed_in(std::int64_t lo, std::int64_t hi, std::string_view expected);
  Result<std::uint64_t> read_unsigned_in(std::uint64_t hi, std::string_view expected);

  std::string_view in_;
  std::size_t index_ = 0;
  int remaining_depth_ = RECURSION_LIMIT;
  std::string scratch_;
  // Elements of the arrays being read by read_value, innermost last.
  std::vector<Value> elements_;
  // Whether the innermost container has yet given no element. Leaving one
  // makes it false: the outer container has given that one.
  bool first_ = false;
};

template <std::integral T>
Result<T> Reader::read_integer(std::string_view expected) {
  if constexpr (std::is_signed_v<T>) {
    auto r = read_signed_in(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected);
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<T>(*r);
  } else {
    auto r = read_unsigned_in(std::numeric_limits<T>::max(), expected);
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<T>(*r);
  }
}

}  // namespace qm::json
