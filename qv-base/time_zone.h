// Time zones: the local calendar date of an instant and the first instant of a local date, for zones
// given as TZif data (POSIX systems), as a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3") or as a yearly
// daylight-saving rule (Windows' TIME_ZONE_INFORMATION carries the same kind of rule).
//
// A zone is a list of explicit offset changes followed by a yearly rule for the instants after the last
// of them. Offsets are whole seconds east of UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qv-base/time.h"

namespace qv::time {

// One day of the year on which a yearly rule changes the clock, and the local wall time of the change on
// the clock that is in effect before it (the time may be negative or past 24 h).
struct RuleDate {
  enum class Kind : std::uint8_t {
    NoLeapDay,       // `day` 1..365, February 29 never counted ("Jn")
    DayOfYear,       // `day` 0..365, February 29 counted ("n")
    WeekdayOfMonth,  // the `week`th (1..5, 5 = last) `weekday` (0 = Sunday) of `month` ("Mm.w.d")
  };
  Kind kind = Kind::WeekdayOfMonth;
  int day = 0;
  int month = 1;
  int week = 1;
  int weekday = 0;
  std::chrono::seconds time{7200};

  friend bool operator==(const RuleDate&, const RuleDate&) = default;
};

// Standard time all year, or daylight time from `start` (given on standard time) to `end` (given on
// daylight time). Start after end in the year means daylight time spans the new year (southern zones).
struct ZoneRule {
  struct Daylight {
    std::chrono::seconds offset;
    RuleDate start;
    RuleDate end;
    friend bool operator==(const Daylight&, const Daylight&) = default;
  };
  std::chrono::seconds std_offset{0};
  std::optional<Daylight> daylight;

  friend bool operator==(const ZoneRule&, const ZoneRule&) = default;
};

// A change of the zone's offset: from `at` (whole seconds since 1970 UTC) on, `offset` applies.
struct OffsetChange {
  std::int64_t at = 0;
  std::chrono::seconds offset{0};
  friend bool operator==(const OffsetChange&, const OffsetChange&) = default;
};

// An immutable zone; copies share their data.
class TimeZone {
 public:
  // UTC; also what an unknown zone behaves as.
  TimeZone();
  static TimeZone utc() { return TimeZone{}; }

  // The computer's zone as the system defines it right now: on POSIX systems the TZ variable (a file
  // path, a name under the zone folder, or a rule) or else /etc/localtime; on Windows the dynamic time
  // zone setting. UTC when it cannot be found or read. Callers keep the value; a later change of the
  // system's zone is not followed.
  static TimeZone system();

  static TimeZone from_rule(const ZoneRule& rule);
  // A POSIX TZ rule such as "EST5EDT,M3.2.0,M11.1.0" or "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"; a
  // daylight name without dates takes the dates M3.2.0,M11.1.0. Nothing when it does not parse.
  static std::optional<TimeZone> from_posix_rule(std::string_view text);
  // TZif data (versions 1 to 4). Nothing when the data is malformed. Leap-second records are ignored.
  static std::optional<TimeZone> from_tzif(std::string_view bytes);
  static std::optional<TimeZone> from_file(const std::filesystem::path& path);
  // What the POSIX TZ variable selects when set to `value`: "" is UTC; ":x" is "x"; an absolute path
  // is a TZif file; a name is looked up under `zone_dir` and otherwise read as a rule.
  static std::optional<TimeZone> from_tz_variable(std::string_view value,
                                                  const std::filesystem::path& zone_dir = "/usr/share/zoneinfo");

  // The offset east of UTC in effect at `t` (whole seconds of `t`).
  std::chrono::seconds offset_at(WallTime t) const;
  // The local calendar date of `t`; the fraction of a second plays no part.
  std::chrono::year_month_day local_date(WallTime t) const;
  // The first instant whose local wall time is `day` 00:00 or later: local midnight, or the first
  // instant after a clock change that skips midnight. Nothing when it lies outside WallTime's range.
  std::optional<WallTime> day_start(std::chrono::year_month_day day) const;

 private:
  struct Data;
  explicit TimeZone(std::shared_ptr<const Data> data);
  std::int64_t offset_at_seconds(std::int64_t t) const;
  std::optional<OffsetChange> next_change(std::int64_t after) const;

  std::shared_ptr<const Data> data_;
};

}  // namespace qv::time
