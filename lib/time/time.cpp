/*
 * Implements the OffsetDateTime arithmetic by turning each value into local seconds since the
 * epoch (the date and time as written, offset ignored) and back, with civil.hpp supplying the day
 * counts. Range checks live in from_parts, which from_calendar reaches after checking the month
 * and the day. detail::assemble wraps from_calendar for both text readers. parse_rfc3339 scans
 * with exact-width digit reads, and format_rfc3339 writes the same shape back. Ordering compares
 * unix_timestamp and then the nanosecond, so one instant written with two offsets compares equal.
 */
#include "lib/time/time.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/time/civil.hpp"

namespace qm::time {

namespace {

constexpr std::int64_t seconds_per_day = 86400;

int sign_of(int v) { return (v > 0) - (v < 0); }

// Seconds since the epoch of the local (offset-free) date and time.
std::int64_t local_seconds(const OffsetDateTime& t) {
  return days_from_ordinal(t.year, t.ordinal) * seconds_per_day + t.hour * 3600 + t.minute * 60 + t.second;
}

OffsetDateTime from_local_seconds(std::int64_t local, std::uint32_t nanosecond, UtcOffset offset) {
  // Division truncates toward zero, so a negative remainder is moved up by a day: local = -1 gives
  // days 0 and rest -1, corrected to days -1 and rest 86399, i.e. 1969-12-31 23:59:59.
  std::int64_t days = local / seconds_per_day;
  std::int64_t rest = local % seconds_per_day;
  if (rest < 0) {
    rest += seconds_per_day;
    days -= 1;
  }
  OffsetDateTime t;
  auto date = civil_from_days(days);
  t.year = date.year;
  t.ordinal = static_cast<std::uint16_t>(days - days_from_ordinal(date.year, 1) + 1);
  t.hour = static_cast<std::uint8_t>(rest / 3600);
  t.minute = static_cast<std::uint8_t>(rest / 60 % 60);
  t.second = static_cast<std::uint8_t>(rest % 60);
  t.nanosecond = nanosecond;
  t.offset = offset;
  return t;
}

std::unexpected<Report> out_of_range(std::string_view name) {
  return fail(fmt::format("invalid {}, expected an in-range value", name));
}

}  // namespace

bool is_leap_year(std::int32_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::uint16_t days_in_year(std::int32_t year) { return is_leap_year(year) ? 366 : 365; }

std::uint8_t days_in_month(std::int32_t year, std::uint8_t month) {
  static constexpr std::uint8_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return lengths[month - 1];
}

UtcOffset UtcOffset::sign_adjusted(std::int8_t hours, std::int8_t minutes, std::int8_t seconds) {
  // Example: (-5, 30, 0) becomes -5 h and -30 min; (0, -30, 15) has no hours, so the minutes lead
  // and the seconds become -15. Zero parts never change sign.
  if (hours != 0 && minutes != 0 && sign_of(hours) != sign_of(minutes)) minutes = -minutes;
  int lead = hours != 0 ? sign_of(hours) : sign_of(minutes);
  if (seconds != 0 && lead != 0 && sign_of(seconds) != lead) seconds = -seconds;
  return UtcOffset{hours, minutes, seconds};
}

UtcOffset UtcOffset::from_whole_seconds(std::int32_t seconds) {
  // Integer division and % truncate toward zero, so every part keeps the sign of the input: -5400
  // gives -1 h, -30 min and 0 s.
  return UtcOffset{static_cast<std::int8_t>(seconds / 3600), static_cast<std::int8_t>(seconds / 60 % 60),
                   static_cast<std::int8_t>(seconds % 60)};
}

OffsetDateTime OffsetDateTime::from_unix(std::int64_t unix_seconds, std::uint32_t nanosecond) {
  return from_local_seconds(unix_seconds, nanosecond, UtcOffset{});
}

Result<OffsetDateTime> OffsetDateTime::from_parts(std::int32_t year, std::uint16_t ordinal, std::uint8_t hour,
                                                  std::uint8_t minute, std::uint8_t second, std::uint32_t nanosecond,
                                                  std::int8_t offset_hours, std::int8_t offset_minutes,
                                                  std::int8_t offset_seconds) {
  if (year < -9999 || year > 9999) return out_of_range("year");
  if (ordinal < 1 || ordinal > days_in_year(year)) return out_of_range("ordinal");
  if (hour > 23) return out_of_range("hour");
  if (minute > 59) return out_of_range("minute");
  if (second > 59) return out_of_range("second");
  if (nanosecond > 999'999'999) return out_of_range("nanosecond");
  if (offset_hours < -25 || offset_hours > 25) return out_of_range("offset hour");
  if (offset_minutes < -59 || offset_minutes > 59) return out_of_range("offset minute");
  if (offset_seconds < -59 || offset_seconds > 59) return out_of_range("offset second");
  OffsetDateTime t;
  t.year = year;
  t.ordinal = ordinal;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.nanosecond = nanosecond;
  t.offset = UtcOffset::sign_adjusted(offset_hours, offset_minutes, offset_seconds);
  return t;
}

Result<OffsetDateTime> OffsetDateTime::from_calendar(CalendarDate date, std::uint8_t hour, std::uint8_t minute,
                                                     std::uint8_t second, std::uint32_t nanosecond, UtcOffset offset) {
  if (date.month < 1 || date.month > 12) return out_of_range("month");
  if (date.day < 1 || date.day > days_in_month(date.year, date.month)) return out_of_range("day");
  // The ordinal is the day difference from 1 January plus one: 2024-03-01 gives 31 + 29 + 1 = 61
  // in that leap year.
  auto ordinal = static_cast<std::uint16_t>(days_from_civil(date.year, date.month, date.day) -
                                            days_from_ordinal(date.year, 1) + 1);
  return from_parts(date.year, ordinal, hour, minute, second, nanosecond, offset.hours, offset.minutes, offset.seconds);
}

CalendarDate OffsetDateTime::calendar_date() const { return civil_from_days(days_from_ordinal(year, ordinal)); }

// Local seconds minus the offset: 1970-01-01T00:00 at +01:00 gives -3600.
std::int64_t OffsetDateTime::unix_timestamp() const { return local_seconds(*this) - offset.whole_seconds(); }

OffsetDateTime OffsetDateTime::plus_seconds(std::int64_t seconds) const {
  // Adds to the local seconds and keeps the offset, so the result names the instant `seconds`
  // later, written with the same offset. The nanoseconds are carried over unchanged.
  return from_local_seconds(local_seconds(*this) + seconds, nanosecond, offset);
}

OffsetDateTime OffsetDateTime::to_offset(UtcOffset new_offset) const {
  // Builds the new local time from the UTC instant plus the new offset, so the instant stays the
  // same while every field may change.
  return from_local_seconds(unix_timestamp() + new_offset.whole_seconds(), nanosecond, new_offset);
}

bool OffsetDateTime::same_fields(const OffsetDateTime& o) const {
  return year == o.year && ordinal == o.ordinal && hour == o.hour && minute == o.minute && second == o.second &&
         nanosecond == o.nanosecond && offset == o.offset;
}

std::strong_ordering operator<=>(const OffsetDateTime& a, const OffsetDateTime& b) {
  // The offset matters only through unix_timestamp, so 12:00Z and 13:00+01:00 compare equal.
  if (auto c = a.unix_timestamp() <=> b.unix_timestamp(); c != 0) return c;
  return a.nanosecond <=> b.nanosecond;
}

OffsetDateTime now_utc() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // floor rather than a truncating cast keeps the nanosecond part non-negative for instants before
  // 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return OffsetDateTime::from_unix(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

namespace {

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // The length is checked before any byte is read, and `pos` moves only when all `n` bytes are
  // ASCII digits.
  if (s.size() - pos < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<OffsetDateTime> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  auto month = digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  auto day = digits(s, pos, 2);
  // The date and the time must be joined by 'T' or 't', with no other separator.
  if (!day || pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  auto hour = digits(s, pos, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  auto minute = digits(s, pos, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  auto second = digits(s, pos, 2);
  if (!second) return std::nullopt;
  std::uint32_t nanosecond = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each fractional digit is weighted by a scale that starts at 10^8 nanoseconds and drops
    // tenfold: ".52" gives 500,000,000 + 20,000,000.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanosecond += static_cast<std::uint32_t>(s[pos] - '0') * scale;  // digits past the ninth add 0
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // An offset is required, so a text that ends after the seconds or the fraction fails.
  if (pos >= s.size()) return std::nullopt;
  UtcOffset offset;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    auto om = digits(s, pos, 2);
    // The ranges are checked once both parts are read, and the sign applies to both: "-08:30"
    // gives -8 h and -30 min.
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = UtcOffset{static_cast<std::int8_t>(sign * *oh), static_cast<std::int8_t>(sign * *om), 0};
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return detail::assemble(*year, *month, *day, *hour, *minute, *second, nanosecond, offset);
}

std::string format_rfc3339(const OffsetDateTime& t) {
  auto date = t.calendar_date();
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string fraction = fmt::format("{:09}", t.nanosecond);
    // Trailing zeros are cut from the nine-digit form, so 520000000 becomes "52"; the fraction is
    // non-zero here, so at least one digit remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  if (t.offset.is_utc()) {
    out += 'Z';
  } else {
    // The sign comes from the whole offset, so zero hours with negative minutes still print '-'.
    // Only the hours and minutes of the offset are written.
    out += fmt::format("{}{:02}:{:02}", t.offset.whole_seconds() < 0 ? '-' : '+', std::abs(t.offset.hours),
                       std::abs(t.offset.minutes));
  }
  return out;
}

namespace detail {

std::optional<OffsetDateTime> assemble(int year, int month, int day, int hour, int minute, int second,
                                       std::uint32_t nanosecond, UtcOffset offset) {
  // A leap second is held as second 59 with the last nanosecond of that second, which replaces any
  // fraction that was given.
  bool leap_second = second == 60;
  if (leap_second) {
    second = 59;
    nanosecond = 999'999'999;
  }
  // Month, hour, minute and second are checked here, before the uint8_t casts below could wrap an
  // out-of-range int into range.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  auto t = OffsetDateTime::from_calendar(
      CalendarDate{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)},
      static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second), nanosecond,
      offset);
  if (!t) return std::nullopt;
  if (leap_second) {
    // A leap second is only ever inserted as the last second of a UTC day.
    auto utc = t->to_offset(UtcOffset{});
    // Example: "2016-12-31T23:59:60Z" passes, and so does a local 15:59:60 at -08:00, which
    // converts to 23:59 UTC; "12:00:60Z" fails.
    if (utc.hour != 23 || utc.minute != 59) return std::nullopt;
  }
  return *t;
}

}  // namespace detail

}  // namespace qm::time
