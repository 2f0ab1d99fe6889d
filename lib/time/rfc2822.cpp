/*
 * Parses RFC 2822 date-times, obsolete forms included, with a Scanner that walks the text once
 * through a single cursor. parse_rfc2822 alternates reading a field with skip_cfws, whose `gap`
 * flag records whether white space or a comment came just before, and it fails where a required
 * separator is missing. Named zones go through zone_from_name. The collected fields go to
 * detail::assemble for the range and leap-second checks, and a given weekday is then compared with
 * the date.
 */
#include <array>
#include <cctype>

#include "lib/text/ascii.hpp"
#include "lib/time/civil.hpp"
#include "lib/time/time.hpp"

namespace qm::time {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ == s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  // Skips folding white space and (nested) comments; false on an unclosed
  // comment. `skipped` tells whether anything was there.
  bool skip_cfws(bool& skipped) {
    skipped = false;
    while (!at_end()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '\r' && pos_ + 2 < s_.size() && s_[pos_ + 1] == '\n' &&
                 (s_[pos_ + 2] == ' ' || s_[pos_ + 2] == '\t')) {
        pos_ += 3;
      } else if (c == '(') {
        if (!skip_comment()) return false;
      } else {
        break;
      }
      skipped = true;
    }
    return true;
  }

  // Digits, between `min` and `max` of them.
  std::optional<int> number(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::size_t start = pos_;
    int v = 0;
    while (!at_end() && pos_ - start < max && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    std::size_t n = pos_ - start;
    // A digit right after the last one read fails the call, so a field longer than `max` is
    // rejected rather than split: number(1, 2) on "123" returns none.
    if (n < min || (!at_end() && std::isdigit(static_cast<unsigned char>(s_[pos_])))) return std::nullopt;
    if (count) *count = n;
    return v;
  }

  // A run of ASCII letters.
  std::string_view word() {
    std::size_t start = pos_;
    while (!at_end() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

 private:
  // Called with the cursor on '(': that first byte takes depth to 1, a backslash makes the next
  // byte literal, and the comment ends when depth returns to 0, so "(a (b) c)" is consumed whole.
  // Running out of input first returns false.
  bool skip_comment() {
    int depth = 0;
    while (!at_end()) {
      char c = s_[pos_++];
      if (c == '\\') {
        if (at_end()) return false;
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

template <std::size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i)
    if (text::ascii_iequals(names[i], w)) return static_cast<int>(i);
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<UtcOffset> zone_from_name(std::string_view name) {
  struct Named {
    std::string_view name;
    std::int8_t hours;
  };
  static constexpr Named named[] = {{"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                    {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& n : named)
    if (text::ascii_iequals(n.name, name)) return UtcOffset{n.hours, 0, 0};
  // RFC 822 gave the military zones the wrong sign, so RFC 2822 reads every
  // one of them (J excepted, it was never defined) as an unknown offset.
  if (name.size() == 1 && name[0] != 'J' && name[0] != 'j') return UtcOffset{};
  return std::nullopt;
}

}  // namespace

std::optional<OffsetDateTime> parse_rfc2822(std::string_view text) {
  Scanner in(text);
  bool gap = false;
  if (!in.skip_cfws(gap)) return std::nullopt;

  std::optional<int> weekday;
  if (std::isalpha(static_cast<unsigned char>(in.peek()))) {
    weekday = index_of(day_names, in.word());
    if (!weekday || !in.skip_cfws(gap) || !in.take(',') || !in.skip_cfws(gap)) return std::nullopt;
  }

  auto day = in.number(1, 2);
  if (!day || !in.skip_cfws(gap) || !gap) return std::nullopt;
  auto month = index_of(month_names, in.word());
  if (!month || !in.skip_cfws(gap) || !gap) return std::nullopt;
  std::size_t year_digits = 0;
  auto year = in.number(2, 4, &year_digits);
  if (!year || !in.skip_cfws(gap) || !gap) return std::nullopt;
  // Two-digit years 00..49 become 2000..2049 and 50..99 become 1950..1999; three-digit years add
  // 1900, so "103" is 2003.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  else if (year_digits == 3) *year += 1900;

  auto hour = in.number(2, 2);
  if (!hour || !in.skip_cfws(gap) || !in.take(':') || !in.skip_cfws(gap)) return std::nullopt;
  auto minute = in.number(2, 2);
  if (!minute || !in.skip_cfws(gap)) return std::nullopt;
  int second = 0;
  if (in.take(':')) {
    if (!in.skip_cfws(gap)) return std::nullopt;
    auto s = in.number(2, 2);
    if (!s || !in.skip_cfws(gap)) return std::nullopt;
    second = *s;
  }
  // `gap` still holds the result of the last skip_cfws, so the zone must be separated from the
  // time by white space or a comment.
  if (!gap) return std::nullopt;

  UtcOffset offset;
  if (in.peek() == '+' || in.peek() == '-') {
    int sign = in.peek() == '-' ? -1 : 1;
    in.take(in.peek());
    auto hhmm = in.number(4, 4);
    // The four digits are hhmm, and the sign applies to both parts: "-0130" gives hours -1 and
    // minutes -30.
    if (!hhmm || *hhmm / 100 > 23 || *hhmm % 100 > 59) return std::nullopt;
    offset =
        UtcOffset{static_cast<std::int8_t>(sign * (*hhmm / 100)), static_cast<std::int8_t>(sign * (*hhmm % 100)), 0};
  } else {
    // A missing zone gives an empty word, which matches no name and no single letter, so it fails.
    auto zone = zone_from_name(in.word());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  if (!in.skip_cfws(gap) || !in.at_end()) return std::nullopt;

  auto t = detail::assemble(*year, *month + 1, *day, *hour, *minute, second, 0, offset);
  if (!t) return std::nullopt;
  // The weekday is checked against the local date the fields give, not the UTC date.
  if (weekday && static_cast<unsigned>(*weekday) != weekday_from_days(days_from_ordinal(t->year, t->ordinal)))
    return std::nullopt;
  return t;
}

}  // namespace qm::time
