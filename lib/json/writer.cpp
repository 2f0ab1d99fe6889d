#include "lib/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qm::json {

namespace {

// Bytes that need an escape: 0 none, 'u' the \u00xx form, else the letter.
constexpr auto ESCAPES = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// The position of the first byte of `s` from `i` on that needs an escape,
// or its size.
std::size_t plain_until(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    if (ESCAPES[static_cast<unsigned char>(s[i])]) return i;
  }
  return i;
}

// Appends `s` with each byte that needs it escaped; `slashes` is the
// backslash of an escape ("\\", or "\\\\" inside a string) and `quote`
// the escaped quote.
void append_escaped(std::string& out, std::string_view s, std::string_view slashes, std::string_view quote) {
  std::size_t start = 0;
  while (true) {
    const std::size_t i = plain_until(s, start);
    out.append(s.data() + start, i - start);
    if (i == s.size()) return;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char esc = ESCAPES[c];
    out += slashes;
    if (esc == 'u') {
      static constexpr char HEX[] = "0123456789abcdef";
      const char buf[5] = {'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
      out.append(buf, 5);
    } else if (esc == '"') {
      out += quote;
    } else if (esc == '\\') {
      out += slashes;
    } else {
      out += esc;
    }
    start = i + 1;
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s, "\\", "\"");
  out += '"';
}

void write_string_in_string(std::string& out, std::string_view s) {
  // The quotes around the string and inside it are escaped once more, and
  // so is each escape's backslash.
  out += "\\\"";
  append_escaped(out, s, "\\\\", "\\\"");
  out += "\\\"";
}

// Shortest round-trip digits, in plain notation for magnitudes from 1e-5
// up to below 1e16 (with ".0" when integral), else d.ddde±x with the
// exponent in as few digits as possible.
void write_double(std::string& out, double d) {
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (d == 0) {
    out += "0.0";
    return;
  }
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  char digits[24];
  int length = 0;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[length++] = *p;
  int exp = 0;
  std::from_chars(p[1] == '+' ? p + 2 : p + 1, res.ptr, exp);
  int kk = exp + 1;  // 10^(kk-1) <= d < 10^kk
  int k = kk - length;
  if (0 <= k && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, length - kk);
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, length - 1);
    }
    out += 'e';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

void Writer::text(std::string_view s) {
  if (style_ == Style::pretty_in_string) write_string_in_string(out_, s);
  else write_string(out_, s);
}

void Writer::newline_indent() {
  if (style_ == Style::pretty_in_string) out_ += "\\n";
  else out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  if (pretty()) newline_indent();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  ++depth_;
  first_ = true;
}

void Writer::close(char bracket) {
  --depth_;
  if (!first_ && pretty()) newline_indent();
  out_ += bracket;
  first_ = false;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  before_value();
  text(k);
  out_ += pretty() ? ": " : ":";
  after_key_ = true;
  first_ = false;
}

void Writer::null() {
  before_value();
  out_ += "null";
  first_ = false;
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  first_ = false;
}

void Writer::integer(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  first_ = false;
}

void Writer::integer(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  first_ = false;
}

void Writer::number(double d) {
  before_value();
  if (std::isfinite(d)) write_double(out_, d);
  else out_ += "null";
  first_ = false;
}

void Writer::string(std::string_view s) {
  before_value();
  text(s);
  first_ = false;
}

void Writer::value(const Value& v) {
  const auto& st = v.storage();
  switch (st.index()) {
    case 0: null(); break;
    case 1: boolean(std::get<bool>(st)); break;
    case 2: integer(std::get<std::int64_t>(st)); break;
    case 3: integer(std::get<std::uint64_t>(st)); break;
    case 4: number(std::get<double>(st)); break;
    case 5: string(std::get<std::string>(st)); break;
    case 6:
      begin_array();
      for (const auto& e : std::get<Array>(st)) value(e);
      end_array();
      break;
    default:
      begin_object();
      for (const auto& [k, e] : std::get<Object>(st)) {
        key(k);
        value(e);
      }
      end_object();
  }
}

std::string write(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  Writer(out, Style::pretty).value(v);
  return out;
}

}  // namespace qm::json
