#include "lib/json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/text/utf8.hpp"

namespace qm::json {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint64_t ONES = 0x0101010101010101ull;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The index (0-7, in input order) of the first byte flagged in `mask`.
int first_flagged(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) return std::countr_zero(mask) / 8;
  else return std::countl_zero(mask) / 8;
}

// Strings are scanned a block at a time (sixteen bytes with SSE2, else the
// eight of a word) for the first byte that ends a run of plain string bytes:
// a quote, a backslash or a control character.
struct StringBlock {
  std::size_t first_stop;  // STRING_BLOCK when none
  bool non_ascii;          // a byte of the block is 0x80 or above
};

#if defined(__SSE2__)
constexpr std::size_t STRING_BLOCK = 16;

StringBlock scan_block(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
  return {stops ? static_cast<std::size_t>(std::countr_zero(stops)) : STRING_BLOCK, _mm_movemask_epi8(v) != 0};
}
#else
constexpr std::size_t STRING_BLOCK = 8;
constexpr std::uint64_t HIGH = 0x8080808080808080ull;

// The high bit of each zero byte of `v`. Above a zero byte a bit may be set
// falsely, so only the lowest one is exact: enough to find the first.
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - ONES) & ~v & HIGH; }

StringBlock scan_block(const char* p) {
  std::uint64_t w = load8(p);
  std::uint64_t stops = ((w - 0x20 * ONES) & ~w & HIGH) | zero_bytes(w ^ ('"' * ONES)) | zero_bytes(w ^ ('\\' * ONES));
  return {stops ? static_cast<std::size_t>(first_flagged(stops)) : STRING_BLOCK, (w & HIGH) != 0};
}
#endif

// The end of the run of plain string bytes starting at `i`. `non_ascii` is
// set when a byte of the run, or of the block that ends it, is 0x80 or
// above: plain ASCII then needs no UTF-8 check.
std::size_t plain_run_end(std::string_view s, std::size_t i, bool& non_ascii) {
  for (; i + STRING_BLOCK <= s.size(); i += STRING_BLOCK) {
    StringBlock block = scan_block(s.data() + i);
    non_ascii = non_ascii || block.non_ascii;
    if (block.first_stop < STRING_BLOCK) return i + block.first_stop;
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    non_ascii = non_ascii || c >= 0x80;
  }
  return i;
}

// The end of the run of blanks starting at `i`.
std::size_t blank_run_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t SPACES = ' ' * ONES;
  for (; i + 8 <= s.size(); i += 8)
    if (std::uint64_t other = load8(s.data() + i) ^ SPACES) return i + static_cast<std::size_t>(first_flagged(other));
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view INVALID_NUMBER = "invalid number";

}  // namespace

Position Reader::position_of(std::size_t index) const {
  std::string_view before = in_.substr(0, index);
  std::size_t nl = before.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  Position p;
  p.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  p.column = index - line_start;
  return p;
}

Report Reader::error(std::string_view message) const { return Report(at_position(message, position())); }

Report Reader::peek_error(std::string_view message) const {
  return Report(at_position(message, position_of(std::min(in_.size(), index_ + 1))));
}

std::unexpected<Report> Reader::fail_here(std::string_view message) const { return fail(error(message)); }

std::unexpected<Report> Reader::fail_next(std::string_view message) const { return fail(peek_error(message)); }

std::optional<char> Reader::skip_space_and_peek() {
  std::size_t i = index_;
  while (i < in_.size()) {
    char c = in_[i];
    // Pretty documents indent with runs of blanks: pass them eight at a time.
    if (c == ' ') {
      i = blank_run_end(in_, i);
    } else if (c == '\n' || c == '\t' || c == '\r') {
      ++i;
    } else {
      index_ = i;
      return c;
    }
  }
  index_ = i;
  return std::nullopt;
}

Result<Token> Reader::peek_value() { return peek_kind(); }

inline Result<Token> Reader::peek_kind() {
  auto c = peek_token();
  if (!c) return fail_next(EOF_VALUE);
  switch (*c) {
    case 'n': return Token::null;
    case 't':
    case 'f': return Token::boolean;
    case '"': return Token::string;
    case '[': return Token::array;
    case '{': return Token::object;
    default:
      if (*c == '-' || is_digit(*c)) return Token::number;
      return fail_next("expected value");
  }
}

Result<void> Reader::enter() {
  if (--remaining_depth_ == 0) return fail_next("recursion limit exceeded");
  ++index_;
  first_ = true;
  return {};
}

Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= in_.size()) return fail_here(EOF_VALUE);
    if (in_[index_++] != expected) return fail_here("expected ident");
  }
  return {};
}

// The steps of a number's scan: the integer part, the fraction, the
// exponent, then the value and its range. The steps move a cursor of their
// own, which the reader's index takes when they end, and say how they ended
// rather than build a report, so that the scan stays in registers.
struct Reader::NumberScan {
  // How a step ended; a failure names where it is reported.
  enum class End { fine, invalid_here, invalid_next, eof_here, eof_next, out_of_range };

  std::string_view in;
  std::size_t start;
  std::size_t i;
  bool skipping;  // check the syntax only
  bool negative = false;
  std::uint64_t significand = 0;  // the integer part, while it fits
  bool too_long = false;          // the integer part does not fit 64 bits
  bool is_float = false;          // too long, or with a fraction or an exponent
  bool nonzero = false;           // a digit before the exponent is not 0

  bool at(char c) const { return i < in.size() && in[i] == c; }
  bool at_digit() const { return i < in.size() && is_digit(in[i]); }

  // The optional "-", then "0" alone or a digit 1-9 and any more digits.
  [[gnu::always_inline]] End integer_part() {
    if (at('-')) {
      negative = true;
      ++i;
    }
    if (i >= in.size()) return End::eof_here;
    char first = in[i++];
    if (first == '0') {
      if (at_digit()) return End::invalid_next;
    } else if (is_digit(first)) {
      significand = static_cast<std::uint64_t>(first - '0');
      while (at_digit()) {
        auto digit = static_cast<std::uint64_t>(in[i] - '0');
        if (!too_long && significand > (UINT64_MAX - digit) / 10) too_long = true;
        if (!too_long) significand = significand * 10 + digit;
        ++i;
      }
    } else {
      return End::invalid_here;
    }
    is_float = too_long;
    nonzero = significand != 0 || too_long;
    return End::fine;
  }

  // When a "." follows: it and at least one digit.
  [[gnu::always_inline]] End fraction() {
    if (!at('.')) return End::fine;
    ++i;
    std::size_t digits = i;
    while (at_digit()) {
      if (in[i] != '0') nonzero = true;
      ++i;
    }
    if (i == digits) return i < in.size() ? End::invalid_next : End::eof_next;
    is_float = true;
    return End::fine;
  }

  // When an "e" or "E" follows: it, an optional sign and at least one digit.
  [[gnu::always_inline]] End exponent() {
    if (!at('e') && !at('E')) return End::fine;
    ++i;
    bool positive_exp = true;
    if (at('+') || at('-')) {
      positive_exp = in[i] == '+';
      ++i;
    }
    if (i >= in.size()) return End::eof_here;
    char c = in[i++];
    if (!is_digit(c)) return End::invalid_here;
    std::int32_t exp = c - '0';
    bool exp_overflow = false;
    while (at_digit()) {
      int digit = in[i++] - '0';
      if (exp_overflow) continue;
      if (exp > (INT32_MAX - digit) / 10) {
        // An exponent beyond 32 bits: infinity is refused at once, a value
        // that can only be zero is read as zero.
        if (!skipping && nonzero && positive_exp) return End::out_of_range;
        exp_overflow = true;
        continue;
      }
      exp = exp * 10 + digit;
    }
    is_float = true;
    return End::fine;
  }

  // The value of the scanned number: an integer when it is one and fits,
  // else a double; out of a double's range, overflow is refused and
  // underflow is zero.
  [[gnu::always_inline]] Result<Number> value(const Reader& reader) const {
    Number num;
    if (!is_float) {
      if (!negative) {
        num.kind = Number::Kind::unsigned_int;
        num.u = significand;
        return num;
      }
      // "-0" and integers below the signed range become floats.
      if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        num.kind = Number::Kind::signed_int;
        num.i = static_cast<std::int64_t>(0 - significand);
        return num;
      }
    }
    num.kind = Number::Kind::floating;
    const char* b = in.data() + start;
    const char* e = in.data() + i;
    auto res = std::from_chars(b, e, num.d);
    if (res.ec == std::errc::result_out_of_range) {
      if (overflows(negative ? b + 1 : b, e)) return failure(reader, End::out_of_range);
      num.d = negative ? -0.0 : 0.0;
    }
    return num;
  }

  // Whether the digits [b, e), out of a double's range, are too large
  // rather than too close to zero: the decimal exponent of the first
  // non-zero digit tells which.
  static bool overflows(const char* b, const char* e) {
    long long int_digits = 0, leading_zeros = 0, exp10 = 0;
    bool in_fraction = false, seen_nonzero = false;
    const char* p = b;
    for (; p < e && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) ++int_digits;
      if (!seen_nonzero) {
        if (*p == '0') ++leading_zeros;
        else seen_nonzero = true;
      }
    }
    if (p < e) {
      ++p;
      bool negative_exp = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      for (; p < e; ++p) exp10 = std::min(exp10 * 10 + (*p - '0'), 1'000'000'000'000LL);
      if (negative_exp) exp10 = -exp10;
    }
    return int_digits - leading_zeros + exp10 > 0;
  }

  // The report of a failed step, at the reader's index.
  [[gnu::cold]] std::unexpected<Report> failure(const Reader& reader, End end) const {
    const std::string_view at_end = skipping ? INVALID_NUMBER : EOF_VALUE;
    switch (end) {
      case End::invalid_here: return reader.fail_here(INVALID_NUMBER);
      case End::invalid_next: return reader.fail_next(INVALID_NUMBER);
      case End::eof_here: return reader.fail_here(at_end);
      case End::eof_next: return reader.fail_next(at_end);
      default: return reader.fail_here("number out of range");
    }
  }
};

// Scans the number that starts here. When `skipping`, only its syntax is
// checked; otherwise its value is computed too.
Result<Reader::Number> Reader::scan_number(bool skipping) {
  using End = NumberScan::End;
  NumberScan scan{.in = in_, .start = index_, .i = index_, .skipping = skipping};
  End end = scan.integer_part();
  if (end == End::fine) end = scan.fraction();
  if (end == End::fine) end = scan.exponent();
  index_ = scan.i;
  if (end != End::fine) return scan.failure(*this, end);
  if (skipping) return Number{};
  return scan.value(*this);
}

Result<void> Reader::decode_hex_escape(std::uint16_t& out) {
  if (in_.size() - index_ < 4) {
    index_ = in_.size();
    return fail_here(EOF_STRING);
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(in_[index_++]);
    if (h < 0) return fail_here("invalid escape");
    v = (v << 4) | static_cast<unsigned>(h);
  }
  out = static_cast<std::uint16_t>(v);
  return {};
}

// After the backslash. `out` receives the decoded text, unless null (then
// the escape is only checked for its syntax).
Result<void> Reader::parse_escape(std::string* out) {
  if (index_ >= in_.size()) return fail_here(EOF_STRING);
  char c = in_[index_++];
  char decoded;
  switch (c) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      std::uint16_t n1;
      QM_TRY_VOID(decode_hex_escape(n1));
      if (!out) return {};
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      if (n1 < 0xD800 || n1 > 0xDBFF) {
        text::append_utf8(*out, n1);
        return {};
      }
      for (char want : {'\\', 'u'}) {
        if (index_ >= in_.size()) return fail_here(EOF_STRING);
        if (in_[index_++] != want) return fail_here("unexpected end of hex escape");
      }
      std::uint16_t n2;
      QM_TRY_VOID(decode_hex_escape(n2));
      if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      text::append_utf8(*out, 0x10000 + ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)));
      return {};
    }
    default: return fail_here("invalid escape");
  }
  if (out) *out += decoded;
  return {};
}

// After the opening quote. With `validate`, the text is decoded (into a view
// of the input, or of the scratch buffer when it holds escapes) and checked
// to be UTF-8 with paired surrogates; otherwise only its syntax is checked.
Result<std::string_view> Reader::scan_string(bool validate) {
  // Most strings hold neither escapes nor faults: one run up to the quote.
  const std::size_t start = index_;
  bool non_ascii = false;
  const std::size_t end = plain_run_end(in_, start, non_ascii);
  if (end < in_.size() && in_[end] == '"') {
    std::string_view text(in_.data() + start, end - start);
    if (!(validate && non_ascii) || text::valid_utf8(text)) {
      index_ = end + 1;
      return text;
    }
  }
  return scan_string_in_parts(validate);
}

// scan_string for any string: chunk by chunk between escapes.
Result<std::string_view> Reader::scan_string_in_parts(bool validate) {
  bool copied = false;
  bool valid = true;
  std::size_t start = index_;
  const std::size_t n = in_.size();
  while (true) {
    bool non_ascii = false;
    index_ = plain_run_end(in_, index_, non_ascii);
    std::string_view chunk = in_.substr(start, index_ - start);
    // Chunks end at ASCII bytes, so checking them one by one checks the whole.
    if (validate && non_ascii && valid && !text::valid_utf8(chunk)) valid = false;
    if (index_ == n) return fail_here(EOF_STRING);
    char c = in_[index_++];
    if (c == '"') {
      if (!valid) return fail_here("invalid unicode code point");
      if (!copied) return chunk;
      scratch_.append(chunk);
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      if (validate) {
        if (!copied) scratch_.clear();
        scratch_.append(chunk);
        copied = true;
      }
      QM_TRY_VOID(parse_escape(validate ? &scratch_ : nullptr));
      start = index_;
      continue;
    }
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

namespace {

// A value built in the result's place: moving a Value visits its variant.
template <class... Args>
Result<Value> made(Args&&... args) {
  return Result<Value>(std::in_place, std::forward<Args>(args)...);
}

}  // namespace

Result<Value> Reader::read_value() {
  QM_TRY(Token t, peek_kind());
  switch (t) {
    case Token::null:
      ++index_;
      QM_TRY_VOID(parse_ident("ull"));
      return made();
    case Token::boolean:
      if (in_[index_++] == 't') {
        QM_TRY_VOID(parse_ident("rue"));
        return made(true);
      }
      QM_TRY_VOID(parse_ident("alse"));
      return made(false);
    case Token::number: {
      QM_TRY(Number num, scan_number(false));
      switch (num.kind) {
        case Number::Kind::unsigned_int: return made(num.u);
        case Number::Kind::signed_int: return made(num.i);
        default: return made(num.d);
      }
    }
    case Token::string: {
      ++index_;
      QM_TRY(std::string_view s, scan_string(true));
      return made(s);
    }
    case Token::array: {
      QM_TRY_VOID(enter());
      // Elements gather on the shared stack, so each array is allocated once
      // at its final size.
      const std::size_t mark = elements_.size();
      while (true) {
        QM_TRY(bool more, next_element());
        if (!more) break;
        auto v = read_value();
        if (!v) return std::unexpected(std::move(v).error());
        elements_.push_back(std::move(*v));
      }
      QM_TRY_VOID(end_array());
      auto first = elements_.begin() + static_cast<std::ptrdiff_t>(mark);
      Result<Value> a = made(Array(std::make_move_iterator(first), std::make_move_iterator(elements_.end())));
      elements_.erase(first, elements_.end());
      return a;
    }
    case Token::object: {
      QM_TRY_VOID(enter());
      Result<Value> result = made(Object());
      Object& o = result->as_object();
      std::string key;
      while (true) {
        QM_TRY(auto k, next_key());
        if (!k) break;
        key.assign(*k);
        QM_TRY_VOID(colon());
        auto v = read_value();
        if (!v) return std::unexpected(std::move(v).error());
        // Keys mostly come in order: then the end is the place, found at once.
        if (o.empty() || o.rbegin()->first < key) o.emplace_hint(o.end(), std::move(key), std::move(*v));
        else o.insert_or_assign(std::move(key), std::move(*v));
      }
      QM_TRY_VOID(end_object());
      return result;
    }
  }
  return made();
}

Result<void> Reader::skip_value() {
  // The open containers, innermost last: no nesting limit, no recursion.
  std::string open;
  while (true) {
    auto c = peek_token();
    if (!c) return fail_next(EOF_VALUE);
    bool after_value = true;
    switch (*c) {
      case 'n':
        ++index_;
        QM_TRY_VOID(parse_ident("ull"));
        break;
      case 't':
        ++index_;
        QM_TRY_VOID(parse_ident("rue"));
        break;
      case 'f':
        ++index_;
        QM_TRY_VOID(parse_ident("alse"));
        break;
      case '"': {
        ++index_;
        QM_TRY(auto s, scan_string(false));
        (void)s;
        break;
      }
      case '[':
      case '{':
        ++index_;
        open.push_back(*c);
        after_value = false;
        break;
      default:
        if (*c != '-' && !is_digit(*c)) return fail_next("expected value");
        QM_TRY(auto num, scan_number(true));
        (void)num;
    }
    if (open.empty()) return {};
    // Close what ends here; stop where the next value (or key) begins.
    while (true) {
      char frame = open.back();
      auto d = peek_token();
      if (!d) return fail_next(frame == '[' ? EOF_LIST : EOF_OBJECT);
      if (*d == (frame == '[' ? ']' : '}')) {
        ++index_;
        open.pop_back();
        if (open.empty()) return {};
        after_value = true;
        continue;
      }
      if (after_value) {
        if (*d != ',') return fail_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++index_;
      }
      break;
    }
    if (open.back() == '{') {
      auto d = peek_token();
      if (!d) return fail_next(EOF_OBJECT);
      if (*d != '"') return fail_next("key must be a string");
      ++index_;
      QM_TRY(auto s, scan_string(false));
      (void)s;
      QM_TRY_VOID(colon());
    }
  }
}

Report Reader::invalid_type(std::string_view expected) {
  auto c = peek_token();
  if (!c) return peek_error(EOF_VALUE);
  std::string unexpected;
  switch (*c) {
    case 'n':
      ++index_;
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      unexpected = "null";
      break;
    case 't':
    case 'f': {
      bool b = *c == 't';
      ++index_;
      if (auto r = parse_ident(b ? "rue" : "alse"); !r) return std::move(r).error();
      unexpected = describe_bool(b);
      break;
    }
    case '"': {
      ++index_;
      auto s = scan_string(true);
      if (!s) return std::move(s).error();
      unexpected = describe_string(*s);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: {
      if (*c != '-' && !is_digit(*c)) return peek_error("expected value");
      auto num = scan_number(false);
      if (!num) return std::move(num).error();
      unexpected = describe_number(*num);
    }
  }
  return error(json::invalid_type(unexpected, expected));
}

std::string Reader::describe_number(const Number& num) {
  switch (num.kind) {
    case Number::Kind::unsigned_int: return describe_integer(num.u);
    case Number::Kind::signed_int: return describe_integer(num.i);
    default: return describe_float(num.d);
  }
}

Result<std::string> Reader::read_string(std::string_view expected) {
  QM_TRY(Token t, peek_kind());
  if (t != Token::string) return fail(invalid_type(expected));
  ++index_;
  QM_TRY(std::string_view s, scan_string(true));
  return Result<std::string>(std::in_place, s);
}

Result<std::int64_t> Reader::read_signed_in(std::int64_t lo, std::int64_t hi, std::string_view expected) {
  QM_TRY(Token t, peek_kind());
  if (t != Token::number) return fail(invalid_type(expected));
  QM_TRY(Number num, scan_number(false));
  switch (num.kind) {
    case Number::Kind::unsigned_int:
      if (num.u > static_cast<std::uint64_t>(hi)) return fail_here(invalid_value(describe_number(num), expected));
      return static_cast<std::int64_t>(num.u);
    case Number::Kind::signed_int:
      if (num.i < lo || num.i > hi) return fail_here(invalid_value(describe_number(num), expected));
      return num.i;
    default: return fail_here(json::invalid_type(describe_number(num), expected));
  }
}

Result<std::uint64_t> Reader::read_unsigned_in(std::uint64_t hi, std::string_view expected) {
  QM_TRY(Token t, peek_kind());
  if (t != Token::number) return fail(invalid_type(expected));
  QM_TRY(Number num, scan_number(false));
  switch (num.kind) {
    case Number::Kind::unsigned_int:
      if (num.u > hi) return fail_here(invalid_value(describe_number(num), expected));
      return num.u;
    case Number::Kind::signed_int: return fail_here(invalid_value(describe_number(num), expected));
    default: return fail_here(json::invalid_type(describe_number(num), expected));
  }
}

Result<void> Reader::begin_object(std::string_view expected) {
  QM_TRY(Token t, peek_kind());
  if (t != Token::object) return fail(invalid_type(expected));
  return enter();
}

Result<void> Reader::begin_array(std::string_view expected) {
  QM_TRY(Token t, peek_kind());
  if (t != Token::array) return fail(invalid_type(expected));
  return enter();
}

// Moves past the separator before the next element or member. Gives the
// byte that starts it, or nothing when `close` is next.
inline Result<std::optional<char>> Reader::next_item(char close) {
  const bool list = close == ']';
  auto c = peek_token();
  if (!c) return fail_next(list ? EOF_LIST : EOF_OBJECT);
  if (*c == close) return std::optional<char>();
  if (*c == ',' && !first_) {
    ++index_;
    c = peek_token();
  } else if (first_) {
    first_ = false;
  } else {
    return fail_next(list ? "expected `,` or `]`" : "expected `,` or `}`");
  }
  if (!c) return fail_next(EOF_VALUE);
  if (*c == close) return fail_next(TRAILING_COMMA);
  return c;
}

Result<bool> Reader::next_element() {
  QM_TRY(auto c, next_item(']'));
  return c.has_value();
}

Result<std::optional<std::string_view>> Reader::next_key() {
  QM_TRY(auto c, next_item('}'));
  if (!c) return std::optional<std::string_view>();
  if (*c != '"') return fail_next("key must be a string");
  ++index_;
  QM_TRY(std::string_view key, scan_string(true));
  return std::optional<std::string_view>(key);
}

Result<void> Reader::colon() {
  auto c = peek_token();
  if (!c) return fail_next(EOF_OBJECT);
  if (*c != ':') return fail_next("expected `:`");
  ++index_;
  return {};
}

Result<void> Reader::end_object() {
  auto c = peek_token();
  if (!c) return fail_next(EOF_OBJECT);
  if (*c == '}') {
    ++index_;
    leave();
    return {};
  }
  return fail_next(*c == ',' ? TRAILING_COMMA : TRAILING_CHARACTERS);
}

Result<void> Reader::end_array() {
  auto c = peek_token();
  if (!c) return fail_next(EOF_LIST);
  if (*c == ']') {
    ++index_;
    leave();
    return {};
  }
  if (*c == ',') {
    ++index_;
    auto d = peek_token();
    return fail_next(d == ']' ? TRAILING_COMMA : TRAILING_CHARACTERS);
  }
  return fail_next(TRAILING_CHARACTERS);
}

Report Reader::fail_in_object(std::string_view message) {
  (void)end_object();  // only to move past the closing brace
  return error(message);
}

Report Reader::fail_in_array(std::string_view message) {
  (void)end_array();
  return error(message);
}

Result<void> Reader::end() {
  if (peek_token()) return fail_next(TRAILING_CHARACTERS);
  return {};
}

}  // namespace qm::json
