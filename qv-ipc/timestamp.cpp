/*
 * Writes and reads the UTC timestamp text used in health records. append_timestamp splits an
 * instant into a calendar date and a time of day with the chrono calendar types, then prints them
 * with a trimmed fraction. parse_timestamp checks the fixed-width date and time by position
 * through the digits helper, then an optional fraction and a Z or an offset. It converts the
 * result to nanoseconds since the epoch after a range check.
 */
#include "qv-ipc/timestamp.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace qv::ipc::detail {

namespace {

using namespace std::chrono;

// Reads exactly n ASCII digits starting at pos into out. It fails without touching out when the
// text is too short or any character is not a digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

void append_timestamp(std::string& out, Timestamp t) {
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor rather than a cast, so an instant before the epoch still lands on the day that contains
  // it and the time of day stays non-negative.
  const auto day = floor<days>(ns);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(ns - day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  out.append(buf, static_cast<std::size_t>(n));
  std::int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    int width = 9;
    // Strips trailing zeros while narrowing the width: 250000000 ns becomes 25 with width 2,
    // printed as .25, and 1 ns keeps width 9 and prints as .000000001. The loop ends because frac
    // is not zero.
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    n = std::snprintf(buf, sizeof buf, ".%0*lld", width, static_cast<long long>(frac));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The size check follows the year digits and guarantees that indexes up to 19 exist; requiring
  // 20 characters leaves room for at least one zone character.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Second 60 passes for a leap second, while a day beyond the month's length fails ymd.ok().
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      // Digits beyond the ninth are consumed but ignored, which truncates to nanoseconds rather
      // than rounding.
      if (scale < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++scale;
      }
    }
    if (pos == start) return std::nullopt;
    // Scales the digits up to nanoseconds: .25 reads as 25 with scale 2 and becomes 250000000.
    for (; scale < 9; ++scale) frac *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // A positive offset means local time is ahead of UTC, so it is subtracted below: 10:00+02:00
    // yields 08:00Z.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Whole seconds since the epoch; second 60 (a leap second) runs into the next minute.
  const std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 +
                            mi * 60 + sec - offset_minutes * 60;
  // Keeps secs times 1e9, plus a fraction below 1e9, within 64 bits on either side.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMax || secs < -kMax) return std::nullopt;
  return Timestamp(duration_cast<Timestamp::duration>(nanoseconds(secs * 1'000'000'000 + frac)));
}

}  // namespace qv::ipc::detail
