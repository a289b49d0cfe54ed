/*
 * Turns Windows time-zone records into yearly zone rules and builds the system zone from the
 * current Windows setting. rule_date turns each change date into a rule date,
 * rule_from_information adds the offsets, and system copies the dynamic record into a plain one
 * before converting it.
 */
#include "qv-base/windows/time_zone.h"

#include <chrono>

namespace qv::time {

namespace chr = std::chrono;

namespace windows {

namespace {

RuleDate rule_date(const SYSTEMTIME& st) {
  RuleDate d;
  // Any milliseconds round up a whole second, so 23:59:59.999 becomes 24:00:00, which is midnight.
  d.time = chr::hours{st.wHour} + chr::minutes{st.wMinute} + chr::seconds{st.wSecond + (st.wMilliseconds > 0 ? 1 : 0)};
  if (st.wYear == 0) {
    // The wDay'th (5 = last) wDayOfWeek of wMonth, every year.
    d.kind = RuleDate::Kind::WeekdayOfMonth;
    d.month = st.wMonth;
    // A week of 0 is clamped to 1.
    d.week = st.wDay < 1 ? 1 : st.wDay;
    d.weekday = st.wDayOfWeek % 7;
  } else {
    // A fixed date, meant for its own year only.
    const chr::year y{st.wYear};
    const chr::year_month_day ymd{y, chr::month{st.wMonth}, chr::day{st.wDay}};
    d.kind = RuleDate::Kind::DayOfYear;
    // Days count from 0 on January 1, so 2025-03-01 gives 59.
    d.day = static_cast<int>((chr::sys_days{ymd} - chr::sys_days{y / 1 / 1}).count());
  }
  return d;
}

}  // namespace

ZoneRule rule_from_information(const TIME_ZONE_INFORMATION& info) {
  ZoneRule rule;
  // Bias is what local time adds to reach UTC, so the offset is its negation: a Bias of -60 gives
  // +60 minutes.
  rule.std_offset = -chr::minutes{info.Bias + info.StandardBias};
  if (info.DaylightDate.wMonth != 0 && info.StandardDate.wMonth != 0) {
    rule.daylight = ZoneRule::Daylight{-chr::minutes{info.Bias + info.DaylightBias}, rule_date(info.DaylightDate),
                                       rule_date(info.StandardDate)};
  }
  return rule;
}

}  // namespace windows

TimeZone TimeZone::system() {
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  // If the zone cannot be read, the result is UTC.
  if (GetDynamicTimeZoneInformation(&dynamic) == TIME_ZONE_ID_INVALID) return utc();
  TIME_ZONE_INFORMATION info{};
  info.Bias = dynamic.Bias;
  info.StandardDate = dynamic.StandardDate;
  info.StandardBias = dynamic.StandardBias;
  info.DaylightDate = dynamic.DaylightDate;
  info.DaylightBias = dynamic.DaylightBias;
  auto rule = windows::rule_from_information(info);
  // The user turned off the automatic clock change: standard time all year.
  if (dynamic.DynamicDaylightTimeDisabled) rule.daylight.reset();
  return from_rule(rule);
}

}  // namespace qv::time
