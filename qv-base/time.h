// Wall-clock instants and their texts: RFC 3339 timestamps, Windows FILETIME counts, UTC calendar dates
// ("%Y-%m-%d"), and the injectable clocks every timer and timestamp goes through.
//
// An instant is a std::chrono::system_clock time point (nanoseconds since 1970-01-01 UTC, leap seconds
// not counted), so it covers the years 1678 to 2261.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::time {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// ---- RFC 3339 ----

// Fraction digits for format_rfc3339: a fixed count 0..9, or kTrimmed for as many as the value needs
// (none when it is a whole second).
inline constexpr int kTrimmed = -1;
inline constexpr int kMicros = 6;

// "2025-03-05T07:08:09.123456Z": UTC, "T", "Z". A fixed count truncates (never rounds) towards the past.
std::string format_rfc3339(WallTime t, int fraction_digits = kTrimmed);
void append_rfc3339(std::string& out, WallTime t, int fraction_digits = kTrimmed);

// An instant as whole seconds since 1970-01-01 00:00:00 UTC and nanoseconds (0 to 999,999,999): every
// RFC 3339 timestamp fits, years 0000 to 9999 with any offset, where a WallTime ends at about ±292 years.
// For records read from outside (history lines), whose timestamps must be read back whatever they hold.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  constexpr Instant() = default;
  constexpr Instant(std::int64_t s, std::uint32_t n) : seconds(s), nanos(n) {}
  Instant(WallTime t);  // implicit: every WallTime is an Instant
  // The same instant as a WallTime, saturated at WallTime's ends.
  WallTime wall() const;

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
  friend constexpr bool operator==(const Instant&, const Instant&) = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|z|+HH:MM|-HH:MM)" ("t" accepted for "T"; a fraction of any length,
// digits past nanoseconds ignored) and returns the UTC instant. Second 60 (a leap second) counts as the
// first second of the next minute. Nothing for any other form or an impossible date or time.
std::optional<Instant> parse_rfc3339_instant(std::string_view s);
// The same as a WallTime; also nothing for an instant outside WallTime's range.
std::optional<WallTime> parse_rfc3339(std::string_view s);
// As for a WallTime. A UTC year outside 0000..9999 (only an offset can lead there) is written with as
// many digits as it needs and its sign.
void append_rfc3339(std::string& out, Instant t, int fraction_digits = kTrimmed);

// ---- Windows FILETIME ----

// Signed 64-bit counts of 100 ns since 1601-01-01 00:00:00 UTC. Both directions truncate towards the past
// and saturate at the ends of the other type's range.
std::int64_t to_filetime(WallTime t);
WallTime from_filetime(std::int64_t ticks);

// ---- Calendar dates ----

// The calendar date at `t` in the zone `utc_offset` east of UTC (zero: the UTC date). Local days pass the
// local offset at `t`.
std::chrono::year_month_day calendar_date(WallTime t, std::chrono::minutes utc_offset = std::chrono::minutes{0});

// 00:00 of `day` in the zone `utc_offset` east of UTC.
WallTime start_of_day(std::chrono::year_month_day day, std::chrono::minutes utc_offset = std::chrono::minutes{0});

// "%Y-%m-%d": four-digit year, two-digit month and day. Years outside 0..9999 are not supported.
std::string format_date(std::chrono::year_month_day day);

// Exactly "YYYY-MM-DD" naming a day that exists; nothing otherwise.
std::optional<std::chrono::year_month_day> parse_date(std::string_view s);

// ---- Clocks ----

// The monotonic clock (timers, durations) and the wall clock (timestamps, day names) of one component.
// Code takes a Clock& so that tests can move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall_now() const = 0;
};

// steady_clock and system_clock.
class RealClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// The process's real clock (stateless, lives forever).
const Clock& real_clock();

// A clock that moves only when told to; safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime{}, MonoTime mono = MonoTime{});
  MonoTime now() const override;
  WallTime wall_now() const override;
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock only, as a clock adjustment would (the monotonic clock does not move).
  void set_wall(WallTime t);

 private:
  std::atomic<std::int64_t> mono_ns_;
  std::atomic<std::int64_t> wall_ns_;
};

}  // namespace qv::time
