/*
 * Tests the calendar arithmetic, range checks, instant arithmetic, and the RFC 3339 and RFC 2822
 * readers and writer of OffsetDateTime. Values are built through from_calendar, from_parts,
 * from_unix or a parser. Each test then checks one of four things: separate fields, the Unix
 * timestamp, the comparison of instants, or the exact error message. The helpers at the top
 * compare a parsed value with a Fields record. The date is read through calendar_date, and the
 * offset is kept as three separately signed parts.
 */
#include "lib/time/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::time {
namespace {

// Each offset part carries its own sign. For example, "-00:30" is written as off_h 0 and off_m
// -30.
struct Fields {
  int year, month, day, hour, minute, second;
  std::uint32_t nanosecond;
  int off_h, off_m, off_s;
};

// Month and day come from calendar_date, so each check of fields also checks the conversion from
// the stored year and ordinal.
void expect_fields(const OffsetDateTime& t, const Fields& f) {
  auto d = t.calendar_date();
  EXPECT_EQ(d.year, f.year);
  EXPECT_EQ(d.month, f.month);
  EXPECT_EQ(d.day, f.day);
  EXPECT_EQ(t.hour, f.hour);
  EXPECT_EQ(t.minute, f.minute);
  EXPECT_EQ(t.second, f.second);
  EXPECT_EQ(t.nanosecond, f.nanosecond);
  EXPECT_EQ(t.offset.hours, f.off_h);
  EXPECT_EQ(t.offset.minutes, f.off_m);
  EXPECT_EQ(t.offset.seconds, f.off_s);
}

struct ParseCase {
  const char* text;
  Fields want;
};

// Parse is any callable that takes a C string and returns something with has_value and a
// dereference. This lets one loop serve both parse_rfc3339 and parse_rfc2822.
template <class Parse>
void expect_parses(Parse parse, std::initializer_list<ParseCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse(c.text);
    // ASSERT_TRUE returns from expect_parses at the first case that does not read, so no later
    // case in that list is checked.
    ASSERT_TRUE(t.has_value());
    expect_fields(*t, c.want);
  }
}

// The cases reach before year 1 to check proleptic arithmetic. 1 January of year 1 is 62135596800
// seconds before 1970. Year 0 is leap, so 31 December of year 0 is one day earlier. 31 December of
// year -1 lies a further 366 days back. The ordinal is the day's number within its year, such as
// 60 for 29 February.
TEST(Calendar, OrdinalAndUnixTimeAgreeAcrossEras) {
  struct Case {
    int year, month, day;
    int ordinal;
    std::int64_t unix_midnight;
  } cases[] = {
      {1970, 1, 1, 1, 0},
      {1969, 12, 31, 365, -86400},
      {2000, 2, 29, 60, 951782400},
      {2000, 12, 31, 366, 978220800},
      {1900, 3, 1, 60, -2203891200},  // 1900 is not a leap year
      {2024, 12, 31, 366, 1735603200},
      {1, 1, 1, 1, -62135596800},
      {0, 12, 31, 366, -62135596800 - 86400},  // year 0 is leap in the proleptic calendar
      {-1, 12, 31, 365, -62135596800 - 86400 - 366 * 86400},
      {-4, 2, 29, 60, -62288352000},
      {9999, 12, 31, 365, 253402214400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year);
    // Hour, minute and second are all 0, so the Unix timestamp compared below is the midnight
    // given in the table.
    auto t = OffsetDateTime::from_calendar(
        {c.year, static_cast<std::uint8_t>(c.month), static_cast<std::uint8_t>(c.day)}, 0, 0, 0);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->ordinal, c.ordinal);
    EXPECT_EQ(t->unix_timestamp(), c.unix_midnight);
    // from_unix builds the value back from the timestamp. same_fields then compares stored fields,
    // not just the instant, so a wrong offset or date split would fail here.
    auto back = OffsetDateTime::from_unix(c.unix_midnight);
    EXPECT_TRUE(back.same_fields(*t));
    EXPECT_EQ(back.month(), c.month);
    EXPECT_EQ(back.day(), c.day);
  }
}

// 29 February exists only in leap years. Month 13 and 31 April lie outside the calendar, so
// from_calendar gives no value for them.
TEST(Calendar, RejectsImpossibleDates) {
  EXPECT_FALSE(OffsetDateTime::from_calendar({2023, 2, 29}, 0, 0, 0));
  EXPECT_FALSE(OffsetDateTime::from_calendar({2023, 13, 1}, 0, 0, 0));
  EXPECT_FALSE(OffsetDateTime::from_calendar({2023, 4, 31}, 0, 0, 0));
  EXPECT_TRUE(OffsetDateTime::from_calendar({2024, 2, 29}, 0, 0, 0));
}

// The table shows the accepted ranges. The year runs from -9999 to 9999. The ordinal runs from 1
// to the length of the year, so 366 fails in 2023 and in 2100, which is not leap. Offset hours go
// up to ±25, and offset minutes and seconds up to ±59.
TEST(StoredParts, RangeChecksInOrder) {
  struct Case {
    std::int32_t year;
    std::uint16_t ordinal;
    std::uint8_t h, m, s;
    std::uint32_t ns;
    std::int8_t oh, om, os;
    const char* fault;  // nullptr when accepted
  } cases[] = {
      {2024, 366, 23, 59, 59, 999999999, 25, 59, 59, nullptr},
      {-9999, 1, 0, 0, 0, 0, -25, -59, -59, nullptr},
      {10000, 1, 0, 0, 0, 0, 0, 0, 0, "year"},
      {-10000, 1, 0, 0, 0, 0, 0, 0, 0, "year"},
      {2023, 366, 0, 0, 0, 0, 0, 0, 0, "ordinal"},
      {2024, 0, 0, 0, 0, 0, 0, 0, 0, "ordinal"},
      {2100, 366, 0, 0, 0, 0, 0, 0, 0, "ordinal"},
      {2000, 366, 24, 0, 0, 0, 0, 0, 0, "hour"},
      {2000, 1, 0, 60, 0, 0, 0, 0, 0, "minute"},
      {2000, 1, 0, 0, 60, 0, 0, 0, 0, "second"},
      {2000, 1, 0, 0, 0, 1000000000, 0, 0, 0, "nanosecond"},
      {2000, 1, 0, 0, 0, 0, 26, 0, 0, "offset hour"},
      {2000, 1, 0, 0, 0, 0, 0, -60, 0, "offset minute"},
      {2000, 1, 0, 0, 0, 0, 0, 0, 60, "offset second"},
      // The first failing check wins.
      {10000, 0, 24, 60, 60, 1000000000, 26, 60, 60, "year"},
      {2000, 1, 24, 0, 0, 0, 26, 0, 0, "hour"},
  };
  for (const auto& c : cases) {
    auto t = OffsetDateTime::from_parts(c.year, c.ordinal, c.h, c.m, c.s, c.ns, c.oh, c.om, c.os);
    if (!c.fault) {
      EXPECT_TRUE(t.has_value()) << c.year << " " << c.ordinal;
    } else {
      ASSERT_FALSE(t.has_value()) << c.fault;
      // Checks run in the order year, ordinal, hour, minute, second, nanosecond, then the three
      // offset parts. The message names only the first check that failed, as the last two cases
      // show.
      EXPECT_EQ(t.error().message(), std::string("invalid ") + c.fault + ", expected an in-range value");
    }
  }
}

// When the signs of the parts disagree, the stored offset takes the sign of its first non-zero
// part for every part. So (1, -30, 0) becomes 1:30, (0, -30, 15) becomes -0:30:-15, and (0, 30,
// -5) becomes 0:30:5.
TEST(StoredParts, OffsetSignAdjustment) {
  struct Case {
    std::int8_t h, m, s, want_h, want_m, want_s;
  } cases[] = {
      {1, -30, 0, 1, 30, 0},     {-1, 30, 0, -1, -30, 0}, {1, 30, -15, 1, 30, 15}, {-2, 0, 15, -2, 0, -15},
      {0, -30, 15, 0, -30, -15}, {0, 0, -5, 0, 0, -5},    {0, 30, -5, 0, 30, 5},   {5, 0, 0, 5, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = OffsetDateTime::from_parts(2000, 1, 0, 0, 0, 0, c.h, c.m, c.s);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->offset, (UtcOffset{c.want_h, c.want_m, c.want_s})) << int(c.h) << "," << int(c.m) << "," << int(c.s);
  }
}

// Equality and ordering compare instants: 10:00Z and 11:30+01:30 are equal, while same_fields
// tells them apart. A default UtcOffset passed to to_offset gives exactly the UTC fields.
TEST(Instant, ComparesInstantsNotFields) {
  auto utc = *parse_rfc3339("2024-01-01T10:00:00Z");
  auto east = *parse_rfc3339("2024-01-01T11:30:00+01:30");
  auto later = *parse_rfc3339("2024-01-01T10:00:00.000000001Z");
  EXPECT_EQ(utc, east);
  EXPECT_FALSE(utc.same_fields(east));
  EXPECT_LT(utc, later);
  EXPECT_GT(later, east);
  EXPECT_TRUE(east.to_offset({}).same_fields(utc));
}

// Adding 3540 seconds (59 minutes) to 23:59:30.5 gives 00:58:30.5. The day and year roll over to
// 2025, and the -05:00 offset and the half second are kept. Subtracting the same amount returns
// the original text.
TEST(Instant, PlusSecondsCrossesDaysAndYearsKeepingOffset) {
  auto t = *parse_rfc3339("2024-12-31T23:59:30.5-05:00");
  auto u = t.plus_seconds(3540);
  EXPECT_EQ(format_rfc3339(u), "2025-01-01T00:58:30.5-05:00");
  EXPECT_EQ(u.unix_timestamp() - t.unix_timestamp(), 3540);
  EXPECT_EQ(format_rfc3339(u.plus_seconds(-3540)), "2024-12-31T23:59:30.5-05:00");
}

// now_utc reads the system clock, so only a loose lower bound, a UTC offset and a nanosecond range
// can be checked.
TEST(Instant, NowIsUtcAndRecent) {
  auto now = now_utc();
  EXPECT_TRUE(now.offset.is_utc());
  EXPECT_GT(now, *parse_rfc3339("2024-01-01T00:00:00Z"));
  EXPECT_LT(now.nanosecond, 1000000000u);
}

// These cases accept a lowercase t and z, and cut a fraction of more than nine digits to
// nanoseconds without rounding. The offset -00:30 keeps its minus sign in the minutes part. A
// second of 60 is accepted here at 23:59 UTC, but 12:00:60Z is rejected below.
TEST(Rfc3339, Parses) {
  expect_parses(parse_rfc3339, {
                                   {"1985-04-12T23:20:50.52Z", {1985, 4, 12, 23, 20, 50, 520000000, 0, 0, 0}},
                                   {"1996-12-19T16:39:57-08:00", {1996, 12, 19, 16, 39, 57, 0, -8, 0, 0}},
                                   {"1937-01-01t12:00:27.87+00:20", {1937, 1, 1, 12, 0, 27, 870000000, 0, 20, 0}},
                                   {"2024-02-29T00:00:00z", {2024, 2, 29, 0, 0, 0, 0, 0, 0, 0}},
                                   {"2024-06-01T08:00:00-00:30", {2024, 6, 1, 8, 0, 0, 0, 0, -30, 0}},
                                   {"2024-06-01T08:00:00.1234567891Z", {2024, 6, 1, 8, 0, 0, 123456789, 0, 0, 0}},
                                   // A leap second is the last nanosecond of its minute.
                                   {"1990-12-31T23:59:60Z", {1990, 12, 31, 23, 59, 59, 999999999, 0, 0, 0}},
                                   {"1990-12-31T15:59:60-08:00", {1990, 12, 31, 15, 59, 59, 999999999, -8, 0, 0}},
                               });
}

// The rejections cover these forms: a missing time, seconds or offset; a space instead of T; a
// one-digit month; an empty fraction; an offset without a colon; offset hour 24 or minute 60; a
// leading or trailing space; and a sign before the year.
TEST(Rfc3339, Rejects) {
  for (const char* text :
       {"", "2024-01-01", "2024-01-01T00:00Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z", "2024-1-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
        "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00+01:60",
        "2024-01-01T00:00:00Z ", " 2024-01-01T00:00:00Z", "2024-01-01T12:00:60Z", "+2024-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

// The writer drops a zero fraction and trailing fraction zeros, writes both +00:00 and -00:00 as
// Z, and keeps the sign of -00:30.
TEST(Rfc3339, WritesTheRecordForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.000Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.120Z", "2024-05-06T07:08:09.12Z"},
      {"2024-05-06T07:08:09.000000001Z", "2024-05-06T07:08:09.000000001Z"},
      {"2024-05-06T07:08:09+00:00", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09-00:00", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09+05:30", "2024-05-06T07:08:09+05:30"},
      {"2024-05-06T07:08:09-00:30", "2024-05-06T07:08:09-00:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(format_rfc3339(*t), c.out);
  }
}

// Two-digit year 49 becomes 2049 and 69 becomes 1969; the three-digit 102 becomes 2002. UT, GMT, Z
// and A mean offset zero, and US zone names get their hour offsets. Parenthesised comments,
// including nested ones and an escaped parenthesis, count as white space, as does a folded CRLF
// line. Seconds may be left out, and names match in any case.
TEST(Rfc2822, Parses) {
  expect_parses(parse_rfc2822, {
                                   {"Sun, 07 Jun 2026 23:32:02 GMT", {2026, 6, 7, 23, 32, 2, 0, 0, 0, 0}},
                                   {"Fri, 21 Nov 1997 09:55:06 -0600", {1997, 11, 21, 9, 55, 6, 0, -6, 0, 0}},
                                   {"1 Jan 2000 00:00 +0530", {2000, 1, 1, 0, 0, 0, 0, 5, 30, 0}},
                                   {"Thu, 13 Feb 69 23:32 -0330", {1969, 2, 13, 23, 32, 0, 0, -3, -30, 0}},
                                   {"13 Feb 49 23:32:00 UT", {2049, 2, 13, 23, 32, 0, 0, 0, 0, 0}},
                                   {"13 Feb 102 23:32:00 EST", {2002, 2, 13, 23, 32, 0, 0, -5, 0, 0}},
                                   {"mon, 3 jun 2024 12:00:00 edt", {2024, 6, 3, 12, 0, 0, 0, -4, 0, 0}},
                                   {"3 Jun 2024 12:00:00 CST", {2024, 6, 3, 12, 0, 0, 0, -6, 0, 0}},
                                   {"3 Jun 2024 12:00:00 CDT", {2024, 6, 3, 12, 0, 0, 0, -5, 0, 0}},
                                   {"3 Jun 2024 12:00:00 MST", {2024, 6, 3, 12, 0, 0, 0, -7, 0, 0}},
                                   {"3 Jun 2024 12:00:00 MDT", {2024, 6, 3, 12, 0, 0, 0, -6, 0, 0}},
                                   {"3 Jun 2024 12:00:00 PST", {2024, 6, 3, 12, 0, 0, 0, -8, 0, 0}},
                                   {"3 Jun 2024 12:00:00 PDT", {2024, 6, 3, 12, 0, 0, 0, -7, 0, 0}},
                                   {"3 Jun 2024 12:00:00 A", {2024, 6, 3, 12, 0, 0, 0, 0, 0, 0}},
                                   {"3 Jun 2024 12:00:00 z", {2024, 6, 3, 12, 0, 0, 0, 0, 0, 0}},
                                   {" Mon (day) ,\t3 (the\\) (nested) one) Jun 2024 12 : 00 : 00 +0000 (UTC) ",
                                    {2024, 6, 3, 12, 0, 0, 0, 0, 0, 0}},
                                   {"Mon, 3 Jun\r\n 2024 12:00:00 GMT", {2024, 6, 3, 12, 0, 0, 0, 0, 0, 0}},
                                   {"Sat, 31 Dec 2016 23:59:60 GMT", {2016, 12, 31, 23, 59, 59, 999999999, 0, 0, 0}},
                               });
}

// Among the rejections are a weekday that does not match the date, a missing zone, a missing comma
// after the weekday, and an unknown or bare-hour zone. Also rejected are an unclosed comment, text
// after the zone, missing spaces, an RFC 3339 form and a trailing non-ASCII byte.
TEST(Rfc2822, Rejects) {
  for (const char* text :
       {"", "Sun, 07 Jun 2026 23:32:02", "Mon, 07 Jun 2026 23:32:02 GMT",  // wrong weekday
        "Sun 07 Jun 2026 23:32:02 GMT", "07 Jnu 2026 23:32:02 GMT", "07 Jun 2026 23:32:02 J",
        "07 Jun 2026 23:32:02 XYZ", "07 Jun 2026 23:32:02 +01", "07 Jun 2026 23:32:02 +2400",
        "31 Jun 2026 23:32:02 GMT", "07 Jun 2026 24:00:00 GMT", "07 Jun 2026 12:00:60 GMT", "07Jun 2026 23:32:02 GMT",
        "07 Jun 2026 23:32:02 GMT x", "07 Jun 2026 23:32:02 (GMT", "07 Jun 2026 23:32:02GMT",
        "07 Jun 2026T23:32:02 GMT", "2026-06-07T23:32:02Z", "07 Jun 2026 23:32:02 GMT\x80"}) {
    EXPECT_FALSE(parse_rfc2822(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qm::time
