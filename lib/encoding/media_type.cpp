/*
 * Finds the charset parameter of a Content-Type value by walking it once with a Cursor: a type
 * token, "/", a subtype token, then any number of "; name=value" parameters. Any syntax slip
 * anywhere yields no value, even after a charset was already seen, and the first charset parameter
 * wins.
 */
#include "lib/encoding/media_type.hpp"

#include "lib/text/ascii.hpp"

namespace qm::encoding {

namespace {

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip_space() {
    while (!done() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  bool eat(char c) {
    if (done() || peek() != c) return false;
    ++i_;
    return true;
  }
  std::string_view token() {
    std::size_t start = i_;
    while (!done() && is_token_char(peek())) ++i_;
    return s_.substr(start, i_ - start);
  }
  // The unescaped content of a quoted string; the opening quote is next.
  std::optional<std::string> quoted() {
    // Skips the opening quote. A backslash takes the next byte literally, so "a\"b" gives a"b. A
    // missing closing quote or a trailing backslash fails.
    ++i_;
    std::string out;
    while (!done()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (done()) return std::nullopt;
        c = s_[i_++];
      }
      out.push_back(c);
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool is_charset(std::string_view name) { return text::ascii_iequals(name, "charset"); }

}  // namespace

std::optional<std::string> charset_parameter(std::string_view content_type) {
  Cursor in(content_type);
  in.skip_space();
  if (in.token().empty() || !in.eat('/') || in.token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    in.skip_space();
    if (in.done()) return charset;
    if (!in.eat(';')) return std::nullopt;
    in.skip_space();
    if (in.done()) return charset;  // a trailing ";" is tolerated
    std::string_view name = in.token();
    // No blanks are allowed around "=", so "charset = utf-8" fails here; "charset= utf-8" fails
    // too, at the empty token below.
    if (name.empty() || !in.eat('=') || in.done()) return std::nullopt;
    std::string value;
    if (in.peek() == '"') {
      auto q = in.quoted();
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      value = std::string(in.token());
      if (value.empty()) return std::nullopt;
    }
    // Names compare without regard to ASCII case. A later charset is still parsed, so "text/html;
    // charset=a; x" fails at "x".
    if (!charset && is_charset(name)) charset = std::move(value);
  }
}

}  // namespace qm::encoding
