// Proleptic Gregorian day counts, shared by the readers of this module.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/time/time.hpp"

namespace qm::time {

// Days since 1970-01-01 of a calendar date (month 1..12).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr CalendarDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CalendarDate{static_cast<std::int32_t>(y + (m <= 2)), static_cast<std::uint8_t>(m),
                      static_cast<std::uint8_t>(d)};
}

constexpr std::int64_t days_from_ordinal(std::int64_t year, unsigned ordinal) {
  return days_from_civil(year, 1, 1) + ordinal - 1;
}

// 0 for Sunday.
constexpr unsigned weekday_from_days(std::int64_t z) { return static_cast<unsigned>(((z + 4) % 7 + 7) % 7); }

namespace detail {
// Builds an instant from parsed calendar fields; none when a field is out of
// range. A second of 60 is a leap second.
std::optional<OffsetDateTime> assemble(int year, int month, int day, int hour, int minute, int second,
                                       std::uint32_t nanosecond, UtcOffset offset);
}  // namespace detail

}  // namespace qm::time
