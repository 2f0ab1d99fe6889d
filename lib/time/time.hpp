// Instants with their UTC offset: the calendar arithmetic, RFC 3339 and
// RFC 2822 reading, and the RFC 3339 form the forge records are written in.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/report/report.hpp"

namespace qm::time {

// The three parts of a UTC offset; all non-zero parts share one sign.
struct UtcOffset {
  std::int8_t hours = 0;
  std::int8_t minutes = 0;
  std::int8_t seconds = 0;

  std::int32_t whole_seconds() const { return hours * 3600 + minutes * 60 + seconds; }
  bool is_utc() const { return hours == 0 && minutes == 0 && seconds == 0; }

  // Makes the minutes follow the sign of the hours, then the seconds follow
  // the sign of the first non-zero of the two, as the stored form expects.
  static UtcOffset sign_adjusted(std::int8_t hours, std::int8_t minutes, std::int8_t seconds);
  static UtcOffset from_whole_seconds(std::int32_t seconds);

  friend bool operator==(const UtcOffset&, const UtcOffset&) = default;
};

struct CalendarDate {
  std::int32_t year;
  std::uint8_t month;  // 1..12
  std::uint8_t day;    // 1..31
};

bool is_leap_year(std::int32_t year);
std::uint16_t days_in_year(std::int32_t year);
std::uint8_t days_in_month(std::int32_t year, std::uint8_t month);

// A date (year and day of the year), a time of day with nanoseconds and the
// UTC offset the date and time are given in. Fields are held as given;
// comparison is by the instant they name.
struct OffsetDateTime {
  std::int32_t year = 1970;
  std::uint16_t ordinal = 1;  // 1 for 1 January
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  UtcOffset offset;

  // The short description used when a stored instant has the wrong shape.
  static constexpr std::string_view description = "an `OffsetDateTime`";

  // The instant `unix_seconds` (+ `nanosecond`) after 1970-01-01T00:00:00Z,
  // expressed with offset zero.
  static OffsetDateTime from_unix(std::int64_t unix_seconds, std::uint32_t nanosecond = 0);
  // The stored nine-part form: checks every part's range (failing with
  // "invalid {name}, expected an in-range value") and sign-adjusts the offset.
  static Result<OffsetDateTime> from_parts(std::int32_t year, std::uint16_t ordinal, std::uint8_t hour,
                                           std::uint8_t minute, std::uint8_t second, std::uint32_t nanosecond,
                                           std::int8_t offset_hours, std::int8_t offset_minutes,
                                           std::int8_t offset_seconds);
  // A calendar date; fails when the date or the time is out of range.
  static Result<OffsetDateTime> from_calendar(CalendarDate date, std::uint8_t hour, std::uint8_t minute,
                                              std::uint8_t second, std::uint32_t nanosecond = 0, UtcOffset offset = {});

  CalendarDate calendar_date() const;
  std::uint8_t month() const { return calendar_date().month; }
  std::uint8_t day() const { return calendar_date().day; }

  // Whole seconds since the Unix epoch (the nanoseconds not included).
  std::int64_t unix_timestamp() const;

  // The same instant, `seconds` later (earlier when negative), same offset.
  OffsetDateTime plus_seconds(std::int64_t seconds) const;
  // The same instant expressed with another offset.
  OffsetDateTime to_offset(UtcOffset offset) const;

  // Whether every field, the offset included, is the same (operator== compares
  // instants only).
  bool same_fields(const OffsetDateTime& other) const;

  friend std::strong_ordering operator<=>(const OffsetDateTime& a, const OffsetDateTime& b);
  friend bool operator==(const OffsetDateTime& a, const OffsetDateTime& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

OffsetDateTime now_utc();

// RFC 3339 date-time ("1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00").
// "T" and "Z" in either case; a leap second (":60") only at 23:59 UTC, read
// as the last nanosecond of that minute.
std::optional<OffsetDateTime> parse_rfc3339(std::string_view text);

// RFC 3339 as the forge records are written: seconds always, the fraction only
// when non-zero and without trailing zeros, "Z" for offset zero, else "+hh:mm".
std::string format_rfc3339(const OffsetDateTime& t);

// RFC 2822 date-time with the obsolete syntax: two- and three-digit years,
// comments and folding white space, and the zone names UT, GMT, EST/EDT,
// CST/CDT, MST/MDT, PST/PDT and the military letters (read as offset zero,
// as RFC 2822 asks). A given day of the week must match the date.
std::optional<OffsetDateTime> parse_rfc2822(std::string_view text);

}  // namespace qm::time
