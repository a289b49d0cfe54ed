/*
 * Converts between WallTime, a seconds-plus-nanoseconds Instant, RFC 3339 text, 100 ns tick counts
 * from 1601 and calendar dates, and provides a real and a manually driven clock. Formatting and
 * parsing go through Instant, so instants beyond WallTime's range can still be printed and read;
 * parse_rfc3339 then converts to WallTime and rejects any value that does not survive the round
 * trip. Date arithmetic uses floor division, so instants before 1970 fall on the right day and
 * second. ManualClock keeps its two times as atomic nanosecond counts, moved by advance and
 * set_wall.
 */
#include "qv-base/time.h"

#include <limits>

namespace qv::time {

namespace chr = std::chrono;

namespace {

// Writes `v` as exactly `width` decimal digits ending just before `end`; returns the new start.
char* put_digits(char* end, std::uint64_t v, int width) {
  // Writes from the least significant digit leftward; a shorter value is padded with zeros, and a
  // longer one loses its high digits.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `n` digits of `s` at `pos` as a number; advances `pos`.
std::optional<int> read_digits(std::string_view s, std::size_t& pos, int n) {
  // Fails without moving pos when fewer than n bytes remain or when any of them is not a digit.
  if (s.size() < pos + static_cast<std::size_t>(n)) return std::nullopt;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + static_cast<std::size_t>(i)];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(n);
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD" at `pos`, a day that exists.
std::optional<chr::year_month_day> read_date(std::string_view s, std::size_t& pos) {
  const auto y = read_digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  const auto m = read_digits(s, pos, 2);
  if (!m || !expect(s, pos, '-')) return std::nullopt;
  const auto d = read_digits(s, pos, 2);
  if (!d) return std::nullopt;
  const chr::year_month_day ymd{chr::year{*y}, chr::month{static_cast<unsigned>(*m)},
                                chr::day{static_cast<unsigned>(*d)}};
  // ok() rejects days that do not exist, such as day 31 of a 30-day month or month 13.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

Instant::Instant(WallTime t) {
  const std::int64_t ns = chr::time_point_cast<chr::nanoseconds>(t).time_since_epoch().count();
  // Division truncates toward zero. Example: ns -1 gives seconds 0 and rest -1, and the step below
  // turns that into seconds -1 and nanos 999999999, keeping nanos within 0..999999999.
  seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  nanos = static_cast<std::uint32_t>(rest);
}

WallTime Instant::wall() const {
  // Whole seconds one short of the representable ends, so that adding the nanoseconds cannot overflow.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // Out-of-range seconds clamp to WallTime's ends instead of overflowing.
  if (seconds > kMaxSecs) return WallTime::max();
  if (seconds < -kMaxSecs) return WallTime::min();
  const chr::nanoseconds ns{seconds * 1'000'000'000 + nanos};
  return WallTime{chr::duration_cast<WallTime::duration>(ns)};
}

void append_rfc3339(std::string& out, Instant t, int fraction_digits) {
  // Example: seconds -1 gives days 0 and in_day -1, adjusted to days -1 and in_day 86399, which
  // prints as 23:59:59 on the day before the epoch.
  std::int64_t days = t.seconds / 86'400;
  std::int64_t in_day = t.seconds % 86'400;
  if (in_day < 0) {
    in_day += 86'400;
    --days;
  }
  const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  auto frac = static_cast<std::uint64_t>(t.nanos);
  const auto s = static_cast<std::uint64_t>(in_day);

  int digits = fraction_digits;
  // kTrimmed drops trailing zeros: nanos 500000000 prints as ".5", and zero nanos print no
  // fraction at all.
  if (digits == kTrimmed) {
    digits = 9;
    while (digits > 0 && frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
  } else {
    if (digits < 0) digits = 0;
    if (digits > 9) digits = 9;
    // Fixed widths truncate rather than round: nanos 123456789 with 3 digits prints ".123".
    for (int i = digits; i < 9; ++i) frac /= 10;
  }

  // The text is built backwards from the end of the buffer, so it starts at p.
  char buf[40];
  char* const end = buf + sizeof buf;
  char* p = end;
  *--p = 'Z';
  if (digits > 0) {
    p = put_digits(p, frac, digits);
    *--p = '.';
  }
  p = put_digits(p, s % 60, 2);
  *--p = ':';
  p = put_digits(p, (s / 60) % 60, 2);
  *--p = ':';
  p = put_digits(p, s / 3600, 2);
  *--p = 'T';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *--p = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *--p = '-';
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    p = put_digits(p, static_cast<std::uint64_t>(year), 4);
    out.append(p, end);
  } else {
    // A year outside 0..9999 is written with to_string first, then the rest starting at the '-'
    // before the month.
    out += std::to_string(year);
    out.append(p, end);
  }
}

void append_rfc3339(std::string& out, WallTime t, int fraction_digits) {
  append_rfc3339(out, Instant(t), fraction_digits);
}

std::string format_rfc3339(WallTime t, int fraction_digits) {
  std::string out;
  out.reserve(32);
  append_rfc3339(out, t, fraction_digits);
  return out;
}

std::optional<Instant> parse_rfc3339_instant(std::string_view s) {
  std::size_t pos = 0;
  const auto date = read_date(s, pos);
  if (!date) return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  const auto h = read_digits(s, pos, 2);
  if (!h || !expect(s, pos, ':')) return std::nullopt;
  const auto mi = read_digits(s, pos, 2);
  if (!mi || !expect(s, pos, ':')) return std::nullopt;
  const auto sec = read_digits(s, pos, 2);
  // A second of 60 is accepted, and converting to seconds below carries it into the next minute.
  if (!sec || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;

  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits past the ninth are consumed but dropped, truncating to nanoseconds; the loop after
      // this one scales shorter fractions, so ".5" becomes 500000000.
      if (n < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (int i = n; i < 9; ++i) frac_ns *= 10;
  }

  std::int64_t offset_s = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = read_digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    const auto om = read_digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Example: "+01:00" gives 3600, subtracted below, so 01:00 at that offset becomes 00:00 UTC.
    offset_s = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // Any text after the offset makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;

  const std::int64_t days = chr::sys_days{*date}.time_since_epoch().count();
  const std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *sec - offset_s;
  return Instant{secs, static_cast<std::uint32_t>(frac_ns)};
}

std::optional<WallTime> parse_rfc3339(std::string_view s) {
  const auto t = parse_rfc3339_instant(s);
  if (!t) return std::nullopt;
  const WallTime wall = t->wall();
  if (Instant(wall) != *t) return std::nullopt;  // outside WallTime's range
  return wall;
}

namespace {
constexpr std::int64_t kFiletimeUnixEpoch = 116'444'736'000'000'000;  // 100 ns ticks from 1601 to 1970
}

std::int64_t to_filetime(WallTime t) {
  // WallTime spans ±292 years around 1970 in nanoseconds, which fits in 100 ns ticks from 1601.
  const auto ns = chr::time_point_cast<chr::nanoseconds>(t).time_since_epoch().count();
  std::int64_t ticks = ns / 100;
  // Example: ns -150 gives ticks -1 by truncation, and the remainder -50 lowers it to -2, the
  // floor.
  if (ns % 100 < 0) --ticks;  // floor
  return ticks + kFiletimeUnixEpoch;
}

WallTime from_filetime(std::int64_t ticks) {
  constexpr std::int64_t kMaxTicks = std::numeric_limits<std::int64_t>::max() / 100;  // as ns, in range
  constexpr std::int64_t kMinTicks = std::numeric_limits<std::int64_t>::min() / 100;
  // Checked before subtracting, so ticks - kFiletimeUnixEpoch cannot overflow.
  if (ticks < std::numeric_limits<std::int64_t>::min() + kFiletimeUnixEpoch) return WallTime::min();
  const std::int64_t rel = ticks - kFiletimeUnixEpoch;
  // These bounds keep rel * 100 within int64 nanoseconds; beyond them the result clamps to
  // WallTime's ends.
  if (rel > kMaxTicks) return WallTime::max();
  if (rel < kMinTicks) return WallTime::min();
  return WallTime{chr::duration_cast<WallTime::duration>(chr::nanoseconds{rel * 100})};
}

chr::year_month_day calendar_date(WallTime t, chr::minutes utc_offset) {
  // Shifts by the offset before flooring to days: 23:30 UTC with an offset of +60 minutes falls on
  // the next calendar day.
  return chr::year_month_day{chr::floor<chr::days>(t + utc_offset)};
}

WallTime start_of_day(chr::year_month_day day, chr::minutes utc_offset) {
  // Midnight of day at that offset, given as UTC: with +60 minutes it is 23:00 UTC on the day
  // before.
  return chr::time_point_cast<WallTime::duration>(chr::sys_days{day} - utc_offset);
}

std::string format_date(chr::year_month_day day) {
  char buf[10];
  // Exactly ten characters, "YYYY-MM-DD", filled right to left; the year always takes four digits.
  char* p = buf + sizeof buf;
  p = put_digits(p, static_cast<unsigned>(day.day()), 2);
  *--p = '-';
  p = put_digits(p, static_cast<unsigned>(day.month()), 2);
  *--p = '-';
  p = put_digits(p, static_cast<std::uint64_t>(static_cast<int>(day.year())), 4);
  return std::string(buf, sizeof buf);
}

std::optional<chr::year_month_day> parse_date(std::string_view s) {
  std::size_t pos = 0;
  const auto d = read_date(s, pos);
  // Rejects any text after the date, which read_date alone would leave unread.
  if (!d || pos != s.size()) return std::nullopt;
  return d;
}

const Clock& real_clock() {
  // Function-local static, created once on the first call and shared by every caller.
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime wall, MonoTime mono)
    : mono_ns_(chr::duration_cast<chr::nanoseconds>(mono.time_since_epoch()).count()),
      wall_ns_(chr::duration_cast<chr::nanoseconds>(wall.time_since_epoch()).count()) {}

MonoTime ManualClock::now() const {
  return MonoTime{chr::duration_cast<MonoTime::duration>(chr::nanoseconds{mono_ns_.load()})};
}

WallTime ManualClock::wall_now() const {
  return WallTime{chr::duration_cast<WallTime::duration>(chr::nanoseconds{wall_ns_.load()})};
}

void ManualClock::advance(chr::nanoseconds d) {
  // Moves both times by the same amount, as two separate atomic updates.
  mono_ns_.fetch_add(d.count());
  wall_ns_.fetch_add(d.count());
}

void ManualClock::set_wall(WallTime t) {
  // Only the wall time changes; the monotonic time keeps its value.
  wall_ns_.store(chr::duration_cast<chr::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace qv::time
