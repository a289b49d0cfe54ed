/*
 * Checks rule_from_information against known zones by the UTC instant at which a local day starts,
 * and checks TimeZone::system against the conversions Windows itself makes for the machine's zone.
 * Records are built from recurring change dates with StandardBias zero, so the standard offset is
 * -Bias.
 */
#include "qv-base/windows/time_zone.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono;
using qv::time::TimeZone;
using qv::time::WallTime;

WallTime utc_of(const char* rfc3339) { return qv::time::parse_rfc3339(rfc3339).value(); }
year_month_day date_of(const char* s) { return qv::time::parse_date(s).value(); }

// wYear stays 0, so the date recurs every year: the week'th weekday of the month, where 5 means
// the last one.
SYSTEMTIME change(WORD month, WORD weekday, WORD week, WORD hour, WORD minute = 0, WORD second = 0, WORD ms = 0) {
  SYSTEMTIME st{};
  st.wMonth = month;
  st.wDayOfWeek = weekday;
  st.wDay = week;
  st.wHour = hour;
  st.wMinute = minute;
  st.wSecond = second;
  st.wMilliseconds = ms;
  return st;
}

TIME_ZONE_INFORMATION record(LONG bias, LONG daylight_bias, SYSTEMTIME daylight_start, SYSTEMTIME standard_start) {
  TIME_ZONE_INFORMATION info{};
  info.Bias = bias;
  info.DaylightBias = daylight_bias;
  info.DaylightDate = daylight_start;
  info.StandardDate = standard_start;
  return info;
}

TEST(WindowsTimeZone, RecordsBehaveAsTheirRules) {
  struct Case {
    const char* name;
    TIME_ZONE_INFORMATION info;
    const char* day;
    const char* start;
  };
  // Central Europe: last Sunday of March 02:00 to last Sunday of October 03:00.
  const auto europe = record(-60, -60, change(3, 0, 5, 2), change(10, 0, 5, 3));
  // Lord Howe Island: half an hour of daylight time from October to April.
  const auto lord_howe = record(-630, -30, change(10, 0, 1, 2), change(4, 0, 1, 2));
  // Daylight time ends at 23:59:59.999 on the last Thursday of October, that is at midnight.
  const auto egypt = record(-120, -60, change(4, 5, 5, 0), change(10, 4, 5, 23, 59, 59, 999));
  // Each case is a local day and the UTC instant it starts at. Europe on 2025-03-30 is still on
  // +1h at midnight, so the day starts at 23:00 UTC the day before. Lord Howe is on +10:30 in
  // April (13:30 UTC) and +11:00 in January (13:00 UTC). Egypt's last Friday of April starts at
  // 01:00 local on +3h. Its last Thursday of October ends on daylight time, but the change falls
  // at midnight, so Friday starts on +2h.
  const Case cases[] = {
      {"europe", europe, "2025-03-30", "2025-03-29T23:00:00Z"},
      {"europe", europe, "2025-03-31", "2025-03-30T22:00:00Z"},
      {"europe", europe, "2025-10-27", "2025-10-26T23:00:00Z"},
      {"lord_howe", lord_howe, "2025-04-07", "2025-04-06T13:30:00Z"},
      {"lord_howe", lord_howe, "2026-01-01", "2025-12-31T13:00:00Z"},
      {"egypt", egypt, "2025-04-25", "2025-04-24T22:00:00Z"},  // midnight skipped: starts at 01:00
      {"egypt", egypt, "2025-10-31", "2025-10-30T22:00:00Z"},  // Thursday's last hour repeats before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.name} + " " + c.day);
    const TimeZone z = TimeZone::from_rule(qv::time::windows::rule_from_information(c.info));
    EXPECT_EQ(z.day_start(date_of(c.day)), utc_of(c.start));
  }
  // Without daylight dates the zone keeps standard time (StandardBias included).
  auto india = record(-330, 0, SYSTEMTIME{}, SYSTEMTIME{});
  // StandardBias is already zero from the record. It is set here so the expected +5:30 visibly
  // comes from Bias alone.
  india.StandardBias = 0;
  const auto rule = qv::time::windows::rule_from_information(india);
  EXPECT_EQ(rule.std_offset, 5h + 30min);
  EXPECT_FALSE(rule.daylight);
}

TEST(WindowsTimeZone, SystemZoneAgreesWithWindows) {
  TIME_ZONE_INFORMATION info{};
  // The expected values come from the machine's own zone record, so the checked instants cover
  // each season and a year-end moment.
  ASSERT_NE(GetTimeZoneInformation(&info), TIME_ZONE_ID_INVALID);
  const TimeZone z = TimeZone::system();
  for (const char* t : {"2025-01-15T12:00:00Z", "2025-04-15T12:00:00Z", "2025-07-15T12:00:00Z", "2025-10-15T12:00:00Z",
                        "2025-12-31T23:30:00Z"}) {
    SCOPED_TRACE(t);
    const WallTime w = utc_of(t);
    const auto ft_ticks = qv::time::to_filetime(w);
    // FILETIME holds the 64-bit tick count as its low and high 32-bit halves.
    FILETIME ft{static_cast<DWORD>(ft_ticks & 0xffffffff), static_cast<DWORD>(ft_ticks >> 32)};
    SYSTEMTIME st_utc{};
    SYSTEMTIME st_local{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st_utc));
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&info, &st_utc, &st_local));
    const year_month_day want{year{st_local.wYear}, month{st_local.wMonth}, day{st_local.wDay}};
    EXPECT_EQ(z.local_date(w), want);
    // The offset is the local clock minus the UTC clock, plus the days the local date is ahead.
    // With +11h at 23:30 UTC on Dec 31, local time is 10:30 the next day, and 10:30 - 23:30 + 1
    // day = 11h.
    const auto want_offset = hours{st_local.wHour} + minutes{st_local.wMinute} -
                             (hours{st_utc.wHour} + minutes{st_utc.wMinute}) +
                             (sys_days{want} - sys_days{year_month_day{floor<days>(w)}});
    EXPECT_EQ(z.offset_at(w), want_offset);
  }
}

}  // namespace
