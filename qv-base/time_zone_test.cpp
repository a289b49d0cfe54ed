#include "qv-base/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qv-base/data_files.h"

namespace {

using namespace std::chrono;
using qv::time::TimeZone;
using qv::time::WallTime;

WallTime utc(const char* rfc3339) {
  const auto t = qv::time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(WallTime{});
}

year_month_day date(const char* s) {
  const auto d = qv::time::parse_date(s);
  EXPECT_TRUE(d) << s;
  return d.value_or(year_month_day{});
}

TimeZone rule(const char* text) {
  const auto z = TimeZone::from_posix_rule(text);
  EXPECT_TRUE(z) << text;
  return z.value_or(TimeZone::utc());
}

// Today's rules of the zones the tests use; the named zones' own data gives the same answers for these
// years (checked below where the zone files exist).
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kLordHowe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";
constexpr const char* kSantiago = "<-04>4<-03>,M9.1.6/24,M4.1.6/24";  // changes at 24:00 Saturday
constexpr const char* kBeirut = "EET-2EEST,M3.5.0/0,M10.5.0/0";       // changes at 00:00 Sunday
constexpr const char* kHavana = "CST5CDT,M3.2.0/0,M11.1.0/1";         // midnight happens twice in November

struct DayCase {
  const char* zone;
  const char* day;
  const char* start;  // the first instant of `day`
};

const DayCase kDayCases[] = {
    {kBerlin, "2025-03-29", "2025-03-28T23:00:00Z"},
    {kBerlin, "2025-03-30", "2025-03-29T23:00:00Z"},  // spring forward at 02:00
    {kBerlin, "2025-03-31", "2025-03-30T22:00:00Z"},
    {kBerlin, "2025-10-26", "2025-10-25T22:00:00Z"},  // fall back at 03:00
    {kBerlin, "2025-10-27", "2025-10-26T23:00:00Z"},
    {kNewYork, "2025-03-09", "2025-03-09T05:00:00Z"},
    {kNewYork, "2025-03-10", "2025-03-10T04:00:00Z"},
    {kNewYork, "2025-11-02", "2025-11-02T04:00:00Z"},
    {kNewYork, "2025-11-03", "2025-11-03T05:00:00Z"},
    {kLordHowe, "2025-04-06", "2025-04-05T13:00:00Z"},  // half-hour change, southern summer ends
    {kLordHowe, "2025-04-07", "2025-04-06T13:30:00Z"},
    {kLordHowe, "2025-10-05", "2025-10-04T13:30:00Z"},
    {kLordHowe, "2025-10-06", "2025-10-05T13:00:00Z"},
    {kLordHowe, "2026-01-01", "2025-12-31T13:00:00Z"},  // summer across the new year
    {kSantiago, "2025-09-07", "2025-09-07T04:00:00Z"},  // midnight skipped: the day starts at 01:00
    {kSantiago, "2025-09-08", "2025-09-08T03:00:00Z"},
    {kSantiago, "2025-04-06", "2025-04-06T04:00:00Z"},  // Saturday's last hour repeats before midnight
    {kBeirut, "2025-03-30", "2025-03-29T22:00:00Z"},    // midnight skipped
    {kBeirut, "2025-10-26", "2025-10-25T22:00:00Z"},    // Saturday 23:00-24:00 repeats first
    {kHavana, "2025-11-02", "2025-11-02T04:00:00Z"},    // the first of two midnights
    {kHavana, "2025-03-09", "2025-03-09T05:00:00Z"},    // midnight skipped
    {"UTC0", "2025-03-07", "2025-03-07T00:00:00Z"},
};

TEST(TimeZone, DayStartAndItsNeighbourInstants) {
  for (const auto& c : kDayCases) {
    SCOPED_TRACE(std::string{c.zone} + " " + c.day);
    const TimeZone z = rule(c.zone);
    const auto start = z.day_start(date(c.day));
    ASSERT_TRUE(start);
    EXPECT_EQ(qv::time::format_rfc3339(*start), c.start);
    EXPECT_EQ(z.local_date(*start), date(c.day));
    EXPECT_LT(z.local_date(*start - 100ms), date(c.day));  // a whole second earlier, fraction ignored
  }
}

TEST(TimeZone, LocalDates) {
  struct Case {
    const char* zone;
    const char* t;
    const char* want;
  };
  const Case cases[] = {
      {kBerlin, "2025-03-30T00:59:59.9Z", "2025-03-30"},  // 01:59:59 CET
      {kBerlin, "2025-06-30T21:59:59.9Z", "2025-06-30"},  // 23:59:59.9 CEST
      {kBerlin, "2025-06-30T22:00:00Z", "2025-07-01"},
      {kBerlin, "2025-12-31T23:00:00Z", "2026-01-01"},
      {kNewYork, "2025-11-02T04:30:00Z", "2025-11-02"},
      {kNewYork, "2025-11-03T04:59:59Z", "2025-11-02"},
      {kLordHowe, "2025-04-05T14:59:00Z", "2025-04-06"},  // 01:59 in the repeated half hour
      {kSantiago, "2025-04-06T03:30:00Z", "2025-04-05"},  // 23:30 the second time
      {kSantiago, "2025-09-07T03:59:59Z", "2025-09-06"},
      {kHavana, "2025-11-02T05:30:00Z", "2025-11-02"},        // 00:30 the second time
      {"<-0930>9:30", "1969-12-31T23:00:00Z", "1969-12-31"},  // before 1970, negative seconds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.zone} + " " + c.t);
    EXPECT_EQ(qv::time::format_date(rule(c.zone).local_date(utc(c.t))), c.want);
  }
}

TEST(TimeZone, UtcAndUnknownZones) {
  for (const TimeZone& z : {TimeZone::utc(), TimeZone{}}) {
    EXPECT_EQ(z.offset_at(utc("2025-07-01T12:00:00Z")), 0s);
    EXPECT_EQ(z.local_date(utc("2025-07-01T23:59:59.999Z")), date("2025-07-01"));
    EXPECT_EQ(z.day_start(date("2025-07-02")), utc("2025-07-02T00:00:00Z"));
  }
  // Days whose start lies outside the range of instants.
  EXPECT_FALSE(TimeZone::utc().day_start(date("9999-12-31")));
  EXPECT_FALSE(TimeZone::utc().day_start(date("0001-01-01")));
}

TEST(TimeZone, PosixRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* t;
    seconds offset;
  };
  const Case cases[] = {
      {"UTC0", true, "2025-01-01T00:00:00Z", 0s},
      {"JST-9", true, "2025-01-01T00:00:00Z", 9h},
      {"<+0545>-5:45", true, "2025-01-01T00:00:00Z", 5h + 45min},
      {"EST5EDT", true, "2025-07-01T00:00:00Z", -4h},  // no dates: second Sunday of March to first of November
      {"EST5EDT", true, "2025-11-02T06:00:00Z", -5h},
      {"AAA3BBB2,J60/1,J300", true, "2024-03-01T04:00:00Z", -2h},  // J60 is March 1 even in a leap year
      {"AAA3BBB2,J60/1,J300", true, "2024-02-29T23:00:00Z", -3h},
      {"AAA3BBB2,59/1,300", true, "2024-02-29T04:00:00Z", -2h},             // zero-based day 59 is February 29
      {"AAA3BBB,M3.2.0/-1,M11.1.0/26", true, "2025-03-09T03:00:00Z", -2h},  // times before 0 and past 24
      {"WGT3WGST,M3.5.0/-2,M10.5.0/-1", true, "2025-07-01T00:00:00Z", -2h},
      {"", false, "", 0s},
      {"UT0", false, "", 0s},  // a name needs three letters
      {"CET", false, "", 0s},
      {"CET-1CEST,M3.5.0", false, "", 0s},
      {"CET-1CEST,M13.5.0,M10.5.0", false, "", 0s},
      {"CET-1CEST,M3.6.0,M10.5.0", false, "", 0s},
      {"CET-1CEST,M3.5.7,M10.5.0", false, "", 0s},
      {"CET-1CEST,J0,J100", false, "", 0s},
      {"CET-1CEST,M3.5.0,M10.5.0/3x", false, "", 0s},
      {"<+01-1", false, "", 0s},
      {"AAA99", false, "", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto z = TimeZone::from_posix_rule(c.text);
    ASSERT_EQ(z.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(z->offset_at(utc(c.t)), c.offset);
    }
  }
}

// ---- TZif ----

// A version 2 file: `changes` (instant, type), time types given by their offsets, and a footer rule.
std::string tzif(const std::vector<std::pair<std::int64_t, int>>& changes, const std::vector<std::int32_t>& types,
                 const std::string& footer) {
  auto be = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string out;
  auto header = [&](std::uint32_t timecnt) {
    out += "TZif2";
    out.append(15, '\0');
    for (std::uint32_t n : {0u, 0u, 0u, timecnt, static_cast<std::uint32_t>(types.size()), 4u}) be(out, n, 4);
  };
  header(0);  // an empty 32-bit block except for the types
  for (auto o : types) {
    be(out, static_cast<std::uint32_t>(o), 4);
    out += '\0';
    out += '\0';
  }
  out.append("ABC\0", 4);
  header(static_cast<std::uint32_t>(changes.size()));
  for (const auto& c : changes) be(out, static_cast<std::uint64_t>(c.first), 8);
  for (const auto& c : changes) out.push_back(static_cast<char>(c.second));
  for (auto o : types) {
    be(out, static_cast<std::uint32_t>(o), 4);
    out += '\0';
    out += '\0';
  }
  out.append("ABC\0", 4);
  out += "\n" + footer + "\n";
  return out;
}

TEST(TimeZone, TzifChangesThenFooterRule) {
  // +01:00 until 2000-01-01, then +03:00 until 2020-01-01, then the footer's rule.
  const std::string blob = tzif({{946684800, 1}, {1577836800, 0}}, {3600, 10800}, "CET-1CEST,M3.5.0,M10.5.0/3");
  const auto z = TimeZone::from_tzif(blob);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->offset_at(utc("1999-06-01T00:00:00Z")), 1h);  // before the first change: type 0
  EXPECT_EQ(z->offset_at(utc("2010-06-01T00:00:00Z")), 3h);
  EXPECT_EQ(z->offset_at(utc("2025-06-01T00:00:00Z")), 2h);
  EXPECT_EQ(z->offset_at(utc("2025-01-01T00:00:00Z")), 1h);
  // The jump at the start of 2000 skips 01:00 to 03:00 of its first day.
  EXPECT_EQ(z->day_start(date("2000-01-01")), utc("1999-12-31T23:00:00Z"));
  EXPECT_EQ(z->day_start(date("2000-01-02")), utc("2000-01-01T21:00:00Z"));

  // Without a footer the last change stays in force.
  const auto fixed = TimeZone::from_tzif(tzif({{946684800, 1}}, {3600, 10800}, ""));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->offset_at(utc("2025-06-01T00:00:00Z")), 3h);
}

TEST(TimeZone, MalformedTzifIsRefused) {
  const std::string good = tzif({{946684800, 1}}, {3600, 7200}, "CET-1");
  ASSERT_TRUE(TimeZone::from_tzif(good));
  const std::string cases[] = {
      "",
      "TZif2",
      "TZjf" + good.substr(4),
      good.substr(0, good.size() - 1),                                // footer not ended
      good.substr(0, good.size() - 20),                               // block cut short
      tzif({{946684800, 2}}, {3600, 7200}, "CET-1"),                  // type index out of range
      tzif({{946684800, 1}, {946684800, 0}}, {3600, 7200}, "CET-1"),  // changes not ascending
      tzif({}, {}, "CET-1"),                                          // no time type
      tzif({}, {100 * 3600}, ""),                                     // absurd offset
  };
  for (const auto& c : cases) EXPECT_FALSE(TimeZone::from_tzif(c)) << c.size();
}

#ifndef _WIN32
// The zone files of the machine (Debian's tzdata).
constexpr const char* kZoneDir = "/usr/share/zoneinfo";

TEST(TimeZone, NamedZonesAgreeWithTheirRules) {
  struct Named {
    const char* name;
    const char* rule;
  };
  for (const auto& n :
       {Named{"Europe/Berlin", kBerlin}, Named{"America/New_York", kNewYork}, Named{"Australia/Lord_Howe", kLordHowe},
        Named{"America/Santiago", kSantiago}, Named{"Asia/Beirut", kBeirut}, Named{"America/Havana", kHavana}}) {
    SCOPED_TRACE(n.name);
    const auto file = TimeZone::from_tz_variable(n.name);
    ASSERT_TRUE(file);
    for (const auto& c : kDayCases) {
      if (std::string_view{c.zone} != n.rule) continue;
      EXPECT_EQ(file->day_start(date(c.day)), utc(c.start)) << c.day;
    }
    // Far past the file's last change the footer rule decides.
    EXPECT_EQ(file->day_start(date("2100-07-01")), rule(n.rule).day_start(date("2100-07-01")));
  }
}

TEST(TimeZone, NamedZoneHistory) {
  const auto berlin = TimeZone::from_file(std::string{kZoneDir} + "/Europe/Berlin");
  ASSERT_TRUE(berlin);
  // No summer time in 1975: 23:30 on June 30, where today's rule would say 00:30 on July 1.
  EXPECT_EQ(berlin->local_date(utc("1975-06-30T22:30:00Z")), date("1975-06-30"));
  // Samoa skipped December 30, 2011: that day starts and ends at the same instant.
  const auto apia = TimeZone::from_tz_variable("Pacific/Apia");
  ASSERT_TRUE(apia);
  EXPECT_EQ(apia->day_start(date("2011-12-30")), utc("2011-12-30T10:00:00Z"));
  EXPECT_EQ(apia->day_start(date("2011-12-31")), utc("2011-12-30T10:00:00Z"));
  EXPECT_EQ(apia->local_date(utc("2011-12-30T09:59:59Z")), date("2011-12-29"));
}

TEST(TimeZone, TzVariable) {
  const WallTime summer = utc("2025-07-01T12:00:00Z");
  struct Case {
    const char* value;
    std::optional<seconds> offset;
  };
  const Case cases[] = {
      {"", 0s},
      {":Europe/Berlin", 2h},
      {"Europe/Berlin", 2h},
      {"/usr/share/zoneinfo/America/New_York", -4h},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2h},
      {"<+0530>-5:30", 5h + 30min},
      {"Nowhere/Zone", std::nullopt},
      {"../zoneinfo/Europe/Berlin", std::nullopt},  // names stay inside the zone folder
      {"/nonexistent", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto z = TimeZone::from_tz_variable(c.value, kZoneDir);
    ASSERT_EQ(z.has_value(), c.offset.has_value());
    if (z) {
      EXPECT_EQ(z->offset_at(summer), *c.offset);
    }
  }
}

TEST(TimeZone, SystemZoneFollowsTz) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>{old} : std::nullopt;
  const WallTime summer = utc("2025-07-01T12:00:00Z");
  setenv("TZ", "Australia/Lord_Howe", 1);
  EXPECT_EQ(TimeZone::system().offset_at(summer), 10h + 30min);
  setenv("TZ", "Nowhere/Zone", 1);
  EXPECT_EQ(TimeZone::system().offset_at(summer), 0s);  // not found: behaves as UTC
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}
#endif

}  // namespace
