/*
 * Checks the time functions with table-driven GoogleTest cases, building each instant with `at`
 * from a calendar date and a time of day so that expected values stay readable. The groups cover
 * RFC 3339 text in both directions, the wider Instant and its saturating conversion to WallTime,
 * FILETIME ticks, calendar dates with and without an offset, and the manual clock.
 */
#include "qv-base/time.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using qv::time::WallTime;

// sys_days plus the time of day is converted to WallTime's own duration; time_point_cast truncates
// towards zero if that duration is coarser.
WallTime at(year_month_day d, nanoseconds in_day = 0ns) {
  return time_point_cast<WallTime::duration>(sys_days{d} + in_day);
}

TEST(Time, FormatRfc3339) {
  const WallTime t = at(2025y / March / 5, 7h + 8min + 9s + 123456789ns);
  struct Case {
    WallTime t;
    int digits;
    const char* want;
  };
  // 123,456,789 ns shows truncation at 3 and 6 digits; the 500 ms case shows that trimming drops
  // trailing zeros; the 1969 case, a quarter second before the epoch, must count its fraction up
  // from the earlier second (.250).
  const Case cases[] = {
      {t, qv::time::kMicros, "2025-03-05T07:08:09.123456Z"},  // truncated, not rounded
      {t, qv::time::kTrimmed, "2025-03-05T07:08:09.123456789Z"},
      {t, 0, "2025-03-05T07:08:09Z"},
      {t, 3, "2025-03-05T07:08:09.123Z"},
      {at(2025y / March / 5, 7h + 500ms), qv::time::kTrimmed, "2025-03-05T07:00:00.5Z"},
      {at(2025y / March / 5), qv::time::kTrimmed, "2025-03-05T00:00:00Z"},
      {at(2025y / March / 5), qv::time::kMicros, "2025-03-05T00:00:00.000000Z"},
      {at(2024y / December / 31, 23h + 59min + 59s + 999999999ns), 6, "2024-12-31T23:59:59.999999Z"},
      {at(1969y / December / 31, 23h + 59min + 59s + 250ms), 3, "1969-12-31T23:59:59.250Z"},  // before 1970
      {at(2000y / February / 29, 12h), 0, "2000-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::time::format_rfc3339(c.t, c.digits), c.want);
}

TEST(Time, ParseRfc3339) {
  const WallTime base = at(2025y / March / 5, 7h + 8min + 9s);
  struct Case {
    const char* in;
    std::optional<WallTime> want;
  };
  // Each valid offset names base: 09:08:09+02:00 less two hours and 23:38:09-07:30 plus seven and
  // a half hours both give 07:08:09 UTC, and 07:08:60 becomes 07:09:00, 51 s after base. Year 9999
  // fails only because it lies past WallTime's end.
  const Case cases[] = {
      {"2025-03-05T07:08:09Z", base},
      {"2025-03-05t07:08:09z", base},
      {"2025-03-05T09:08:09+02:00", base},
      {"2025-03-04T23:38:09-07:30", base},
      {"2025-03-05T07:08:09-00:00", base},
      {"2025-03-05T07:08:09.5Z", base + 500ms},
      {"2025-03-05T07:08:09.123456Z", base + 123456us},
      {"2025-03-05T07:08:09.1234567891234Z", base + 123456789ns},  // digits past nanoseconds ignored
      {"2025-03-05T07:08:60Z", base + 51s},                        // leap second: next minute
      {"1969-12-31T23:59:59.75Z", at(1970y / January / 1) - 250ms},
      {"2025-03-05 07:08:09Z", std::nullopt},   // space instead of T
      {"2025-03-05T07:08:09", std::nullopt},    // no zone
      {"2025-03-05T07:08:09.Z", std::nullopt},  // empty fraction
      {"2025-03-05T07:08:09+0200", std::nullopt},
      {"2025-03-05T07:08:09+24:00", std::nullopt},
      {"2025-02-30T07:08:09Z", std::nullopt},  // no such day
      {"2025-03-05T24:00:00Z", std::nullopt},
      {"2025-03-05T07:60:00Z", std::nullopt},
      {"2025-3-05T07:08:09Z", std::nullopt},
      {"2025-03-05T07:08:09Z ", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond a WallTime (parse_rfc3339_instant reads it)
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::time::parse_rfc3339(c.in), c.want) << c.in;

  // What the writer writes, the reader reads back.
  const WallTime t = at(2031y / July / 14, 18h + 1min + 2s + 30405ns);
  // Trimmed output keeps all nine digits of 30,405 ns (.000030405), which the reader must take
  // back exactly.
  EXPECT_EQ(qv::time::parse_rfc3339(qv::time::format_rfc3339(t)), t);
}

// Every RFC 3339 timestamp reads as an Instant, years 0000 to 9999 included, and is written back in UTC.
TEST(Time, InstantsCoverEveryRfc3339Year) {
  using qv::time::Instant;
  struct Case {
    const char* in;
    Instant want;
    const char* written;
  };
  // Nanos stay within 0..999,999,999, so 0.25 s before the epoch is {-1, 750,000,000}. The last
  // case adds 23:59 to the last second of 9999: 253,402,300,799 + 86,340 = 253,402,387,139,
  // written as year 10000.
  const Case cases[] = {
      {"9999-12-31T23:59:59Z", {253'402'300'799, 0}, "9999-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", {-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.75Z", {-1, 750'000'000}, "1969-12-31T23:59:59.75Z"},
      {"2025-03-05T09:08:09.5+02:00", {1'741'158'489, 500'000'000}, "2025-03-05T07:08:09.5Z"},
      // Only an offset leads outside the four-digit years; written with the digits the year needs.
      {"9999-12-31T23:59:59-23:59", {253'402'387'139, 0}, "10000-01-01T23:58:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = qv::time::parse_rfc3339_instant(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    std::string text;
    qv::time::append_rfc3339(text, *got);
    EXPECT_EQ(text, c.written);
  }
  EXPECT_FALSE(qv::time::parse_rfc3339_instant("2025-02-30T07:08:09Z"));

  // A WallTime converts both ways; an Instant beyond its range saturates.
  const WallTime t = at(1969y / December / 31, 23h + 59min + 59s + 1ns);
  EXPECT_EQ(Instant(t), (Instant{-1, 1}));
  EXPECT_EQ(Instant(t).wall(), t);
  // Years 9999 and 0000 lie beyond WallTime's ends, so wall() clamps to max and min; WallTime::max
  // itself is an earlier Instant.
  EXPECT_EQ((Instant{253'402'300'799, 0}).wall(), WallTime::max());
  EXPECT_EQ((Instant{-62'167'219'200, 0}).wall(), WallTime::min());
  EXPECT_LT(Instant(WallTime::max()), (Instant{253'402'300'799, 0}));
}

TEST(Time, Filetime) {
  // 116,444,736,000,000,000 is the number of 100 ns ticks from 1601-01-01 to 1970-01-01, so the
  // epoch maps to it both ways.
  EXPECT_EQ(qv::time::to_filetime(WallTime{}), 116444736000000000);
  EXPECT_EQ(qv::time::from_filetime(116444736000000000), WallTime{});
  // 2025-03-05T07:08:09.1234567Z as Windows writes it.
  const WallTime t = at(2025y / March / 5, 7h + 8min + 9s + 123456700ns);
  // Whole seconds since 1970 scaled to ticks, plus the fraction 123,456,700 ns / 100 = 1,234,567
  // ticks, plus the 1601 offset.
  const std::int64_t ft = (static_cast<std::int64_t>(sys_days{2025y / March / 5}.time_since_epoch().count()) * 86400 +
                           7 * 3600 + 8 * 60 + 9) *
                              10'000'000 +
                          1234567 + 116444736000000000;
  EXPECT_EQ(qv::time::to_filetime(t), ft);
  EXPECT_EQ(qv::time::from_filetime(ft), t);
  EXPECT_EQ(qv::time::to_filetime(t + 99ns), ft);                          // truncates
  EXPECT_EQ(qv::time::to_filetime(WallTime{} - 1ns), 116444735999999999);  // towards the past
  EXPECT_EQ(qv::time::from_filetime(INT64_MAX), WallTime::max());          // saturates instead of overflowing
  EXPECT_EQ(qv::time::from_filetime(INT64_MIN), WallTime::min());
  EXPECT_EQ(qv::time::from_filetime(0), WallTime::min());  // 1601 is before the clock's range
}

TEST(Time, CalendarDates) {
  const WallTime t = at(2025y / March / 5, 23h + 30min);
  EXPECT_EQ(qv::time::calendar_date(t), 2025y / March / 5);
  // 23:30 UTC plus one hour is 00:30 on March 6; below, 02:00 UTC minus three hours is 23:00 the
  // day before.
  EXPECT_EQ(qv::time::calendar_date(t, 60min), 2025y / March / 6);  // UTC+1: already tomorrow
  EXPECT_EQ(qv::time::calendar_date(at(2025y / January / 1, 2h), -180min), 2024y / December / 31);
  // Days are floored, so the last nanosecond before the epoch is in 1969.
  EXPECT_EQ(qv::time::calendar_date(at(1970y / January / 1) - 1ns), 1969y / December / 31);
  EXPECT_EQ(qv::time::start_of_day(2025y / March / 5), at(2025y / March / 5));
  // Local midnight at UTC+2 is 22:00 UTC the evening before.
  EXPECT_EQ(qv::time::start_of_day(2025y / March / 5, 120min), at(2025y / March / 4, 22h));

  EXPECT_EQ(qv::time::format_date(2025y / March / 5), "2025-03-05");
  EXPECT_EQ(qv::time::format_date(year{987} / December / 31), "0987-12-31");
  EXPECT_EQ(qv::time::parse_date("2024-02-29"), 2024y / February / 29);
  for (const char* bad : {"2025-02-29", "2025-02-30", "2025-13-01", "2025-00-10", "2025-3-5", "2025-03-05x",
                          " 2025-03-05", "2025/03/05", "old", ""})
    EXPECT_EQ(qv::time::parse_date(bad), std::nullopt) << bad;
}

TEST(Time, ManualClockMovesOnlyWhenTold) {
  const WallTime start = at(2025y / March / 5, 23h + 59min + 59s);
  qv::time::ManualClock clock(start);
  const auto mono0 = clock.now();
  // join makes the other thread's advance visible to the reads below.
  std::thread([&] { clock.advance(2s); }).join();
  EXPECT_EQ(clock.now() - mono0, 2s);
  EXPECT_EQ(clock.wall_now(), start + 2s);
  clock.set_wall(start - 1h);  // a clock adjustment: the monotonic clock stays
  EXPECT_EQ(clock.wall_now(), start - 1h);
  EXPECT_EQ(clock.now() - mono0, 2s);
}

}  // namespace
