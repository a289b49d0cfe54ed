/*
 * Builds time zones from POSIX TZ rule text, TZif data or files and the TZ variable, and answers
 * offset, local-date and day-start queries. A zone's Data holds ascending explicit offset changes,
 * the offset before the first and an optional yearly rule for the time after the last; copies
 * share one immutable Data, and a zone without Data behaves as UTC. The queries go through
 * offset_at_seconds and next_change, which binary-search the explicit changes and otherwise
 * generate the rule's changes for the three UTC years around the instant.
 */
#include "qv-base/time_zone.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "qv-base/data_files.h"

namespace qv::time {

namespace chr = std::chrono;

struct TimeZone::Data {
  std::vector<OffsetChange> changes;  // ascending
  chr::seconds initial{0};            // before the first change
  std::optional<ZoneRule> rule;       // after the last change, or always when there is none
};

namespace {

// day_start searches two days either side of UTC midnight, enough to hold local midnight for any
// offset within a day and two hours of UTC.
constexpr std::int64_t kDay = 86400;
// Real zones stay within a day of UTC; a little more is allowed for odd historical offsets.
constexpr std::int64_t kMaxOffset = 26 * 3600;

// Flooring to whole days keeps negative instants in the right year: t = -1 gives 1969.
int utc_year(std::int64_t t) {
  return static_cast<int>(chr::year_month_day{chr::floor<chr::days>(chr::sys_seconds{chr::seconds{t}})}.year());
}

// The instant of the rule date in `year`, counted on a clock `offset` east of UTC.
std::int64_t rule_instant(int year, const RuleDate& d, chr::seconds offset) {
  const chr::year y{year};
  chr::sys_days day;
  switch (d.kind) {
    case RuleDate::Kind::NoLeapDay:
      // n - 1 days after January 1, plus one in leap years from n = 60 on, so J60 is March 1 in
      // every year.
      day = chr::sys_days{y / 1 / 1} + chr::days{d.day - 1 + (y.is_leap() && d.day >= 60 ? 1 : 0)};
      break;
    case RuleDate::Kind::DayOfYear:
      day = chr::sys_days{y / 1 / 1} + chr::days{d.day};
      break;
    case RuleDate::Kind::WeekdayOfMonth: {
      const chr::month m{static_cast<unsigned>(d.month)};
      const chr::weekday wd{static_cast<unsigned>(d.weekday)};
      if (d.week >= 5) {
        day = chr::sys_days{chr::year_month_weekday_last{y, m, chr::weekday_last{wd}}};
      } else {
        day = chr::sys_days{chr::year_month_weekday{y, m, wd[static_cast<unsigned>(d.week)]}};
      }
      break;
    }
  }
  // Local time minus the offset gives UTC seconds: CET's M3.5.0 at the default 02:00 on +1 h falls
  // on Sunday 2025-03-30, at 01:00 UTC.
  return chr::sys_seconds{day}.time_since_epoch().count() + d.time.count() - offset.count();
}

// The rule's changes in the UTC years around `year`, in order. Where the end of one daylight period and
// the start of the next fall on the same instant (daylight time all year), the start comes last.
std::vector<OffsetChange> rule_changes_around(const ZoneRule& rule, int year) {
  std::vector<OffsetChange> out;
  if (!rule.daylight) return out;
  const auto& dl = *rule.daylight;
  // Start dates are read on the standard clock and end dates on the daylight clock, as ZoneRule
  // defines them; three years cover instants near New Year and daylight periods spanning it.
  for (int y = year - 1; y <= year + 1; ++y) {
    out.push_back({rule_instant(y, dl.start, rule.std_offset), dl.offset});
    out.push_back({rule_instant(y, dl.end, dl.offset), rule.std_offset});
  }
  // Stable sorting keeps push order on ties, and each year's end is pushed before the next year's
  // start, so a start falling on the previous end comes last and its daylight offset wins.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  return out;
}

std::int64_t rule_offset(const ZoneRule& rule, std::int64_t t) {
  std::int64_t offset = rule.std_offset.count();
  // A change at exactly t already applies; the previous year's changes settle the offset in force
  // as t's year begins, even in a southern zone on daylight time then.
  for (const auto& c : rule_changes_around(rule, utc_year(t))) {
    if (c.at > t) break;
    offset = c.offset.count();
  }
  return offset;
}

// ---- POSIX TZ rules ----

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  std::optional<ZoneRule> parse() {
    ZoneRule rule;
    if (!name()) return std::nullopt;
    const auto std_off = offset(24);
    if (!std_off) return std::nullopt;
    rule.std_offset = -*std_off;  // POSIX counts west of UTC
    if (done()) return rule;
    if (!name()) return std::nullopt;
    // Daylight time without its own offset runs one hour ahead of standard time.
    ZoneRule::Daylight dl{rule.std_offset + chr::hours{1}, {}, {}};
    if (!done() && peek() != ',') {
      const auto off = offset(24);
      if (!off) return std::nullopt;
      dl.offset = -*off;
    }
    if (done()) {
      // No dates given: the dates most systems fall back on.
      dl.start = RuleDate{RuleDate::Kind::WeekdayOfMonth, 0, 3, 2, 0, chr::hours{2}};
      dl.end = RuleDate{RuleDate::Kind::WeekdayOfMonth, 0, 11, 1, 0, chr::hours{2}};
    } else {
      if (!take(',')) return std::nullopt;
      const auto start = date();
      if (!start || !take(',')) return std::nullopt;
      const auto end = date();
      if (!end || !done()) return std::nullopt;
      dl.start = *start;
      dl.end = *end;
    }
    rule.daylight = dl;
    return rule;
  }

 private:
  bool done() const { return pos_ == s_.size(); }
  // At the end peek returns '\0', which matches no expected character, so every check stops
  // without reading past the text.
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  bool name() {
    const std::size_t begin = pos_;
    // Quoted names allow letters, digits, '+' and '-' and need one character between the brackets;
    // unquoted names need three letters or more.
    if (take('<')) {
      while (!done() && (is_alpha(peek()) || is_digit(peek()) || peek() == '+' || peek() == '-')) ++pos_;
      const std::size_t len = pos_ - begin - 1;
      return take('>') && len >= 1;
    }
    while (!done() && is_alpha(peek())) ++pos_;
    return pos_ - begin >= 3;
  }

  // Fails as soon as the value passes max, which also keeps long digit runs from overflowing int;
  // leading zeros are allowed.
  std::optional<int> number(int max) {
    if (!is_digit(peek())) return std::nullopt;
    int v = 0;
    while (is_digit(peek())) {
      v = v * 10 + (s_[pos_++] - '0');
      if (v > max) return std::nullopt;
    }
    return v;
  }

  // [+-]hh[:mm[:ss]]
  std::optional<chr::seconds> offset(int max_hours) {
    // The sign comes back as written: callers negate zone offsets, while rule times use it
    // directly and may be negative. "-10:30" gives -37,800 s.
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    const auto h = number(max_hours);
    if (!h) return std::nullopt;
    int m = 0;
    int s = 0;
    if (take(':')) {
      const auto mm = number(59);
      if (!mm) return std::nullopt;
      m = *mm;
      if (take(':')) {
        const auto ss = number(59);
        if (!ss) return std::nullopt;
        s = *ss;
      }
    }
    return chr::seconds{sign * (*h * 3600 + m * 60 + s)};
  }

  std::optional<RuleDate> date() {
    RuleDate d;
    if (take('J')) {
      const auto n = number(365);
      if (!n || *n < 1) return std::nullopt;
      d.kind = RuleDate::Kind::NoLeapDay;
      d.day = *n;
    } else if (take('M')) {
      const auto m = number(12);
      if (!m || *m < 1 || !take('.')) return std::nullopt;
      const auto w = number(5);
      if (!w || *w < 1 || !take('.')) return std::nullopt;
      const auto wd = number(6);
      if (!wd) return std::nullopt;
      d.kind = RuleDate::Kind::WeekdayOfMonth;
      d.month = *m;
      d.week = *w;
      d.weekday = *wd;
    } else {
      const auto n = number(365);
      if (!n) return std::nullopt;
      d.kind = RuleDate::Kind::DayOfYear;
      d.day = *n;
    }
    // Without "/time" the change keeps RuleDate's default of 7200 s (02:00); times may run to 167
    // hours.
    if (take('/')) {
      const auto t = offset(167);
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---- TZif ----

class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  // u8, u32 and u64 do not check bounds; read_header and read_block confirm with has() beforehand
  // that every byte they read is there.
  bool has(std::size_t n) const { return b_.size() - pos_ >= n; }
  std::size_t pos() const { return pos_; }
  bool skip(std::size_t n) {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(b_[pos_++]); }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string_view rest() const { return b_.substr(pos_); }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

struct TzifHeader {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // Per transition a time and a type index byte, 6 bytes per type, the designation text, a time
  // plus 4 bytes per leap record, and one byte per indicator; 64-bit sums cannot overflow.
  std::uint64_t block_size(std::uint64_t time_size) const {
    return std::uint64_t{timecnt} * time_size + timecnt + std::uint64_t{typecnt} * 6 + charcnt +
           std::uint64_t{leapcnt} * (time_size + 4) + isstdcnt + isutcnt;
  }
};

std::optional<TzifHeader> read_header(Bytes& in) {
  // 44 bytes: magic, version byte, 15 reserved bytes and six 32-bit counts.
  if (!in.has(44) || in.rest().substr(0, 4) != "TZif") return std::nullopt;
  in.skip(4);
  TzifHeader h;
  h.version = static_cast<char>(in.u8());
  in.skip(15);
  h.isutcnt = in.u32();
  h.isstdcnt = in.u32();
  h.leapcnt = in.u32();
  h.timecnt = in.u32();
  h.typecnt = in.u32();
  h.charcnt = in.u32();
  // At least one type is needed because type 0 gives the offset before the first change; indicator
  // counts are either zero or one per type.
  if (h.typecnt == 0 || h.typecnt > 256 || (h.isutcnt != 0 && h.isutcnt != h.typecnt) ||
      (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    return std::nullopt;
  }
  return h;
}

// The data block after `h`: transitions and time types; the rest of the block is skipped.
bool read_block(Bytes& in, const TzifHeader& h, int time_size, std::vector<OffsetChange>& changes,
                chr::seconds& initial) {
  if (!in.has(h.block_size(time_size))) return false;
  std::vector<std::int64_t> times(h.timecnt);
  // 32-bit times are sign-extended so pre-1970 transitions stay negative.
  for (auto& t : times) t = time_size == 8 ? static_cast<std::int64_t>(in.u64()) : std::int32_t(in.u32());
  std::vector<std::uint8_t> index(h.timecnt);
  for (auto& i : index) i = in.u8();
  std::vector<std::int64_t> offsets(h.typecnt);
  for (auto& o : offsets) {
    o = static_cast<std::int32_t>(in.u32());
    in.skip(2);  // isdst, designation index
    if (o < -kMaxOffset || o > kMaxOffset) return false;
  }
  in.skip(h.charcnt + std::uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt);
  // Clearing lets the 64-bit block replace the 32-bit one in the same vectors.
  changes.clear();
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Out-of-range type indices and times that do not strictly increase fail the block;
    // offset_at_seconds's binary search needs the order.
    if (index[i] >= h.typecnt || (i > 0 && times[i] <= times[i - 1])) return false;
    changes.push_back({times[i], chr::seconds{offsets[index[i]]}});
  }
  initial = chr::seconds{offsets[0]};
  return true;
}

bool seconds_fit_walltime(std::int64_t s) {
  constexpr std::int64_t kMax = chr::floor<chr::seconds>(WallTime::max().time_since_epoch()).count();
  constexpr std::int64_t kMin = chr::ceil<chr::seconds>(WallTime::min().time_since_epoch()).count();
  return s >= kMin && s <= kMax;
}

}  // namespace

TimeZone::TimeZone() = default;
TimeZone::TimeZone(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

TimeZone TimeZone::from_rule(const ZoneRule& rule) {
  auto data = std::make_shared<Data>();
  data->initial = rule.std_offset;
  data->rule = rule;
  return TimeZone{std::move(data)};
}

std::optional<TimeZone> TimeZone::from_posix_rule(std::string_view text) {
  const auto rule = RuleParser{text}.parse();
  if (!rule) return std::nullopt;
  if (chr::abs(rule->std_offset).count() > kMaxOffset ||
      (rule->daylight && chr::abs(rule->daylight->offset).count() > kMaxOffset)) {
    return std::nullopt;
  }
  return from_rule(*rule);
}

std::optional<TimeZone> TimeZone::from_tzif(std::string_view bytes) {
  Bytes in{bytes};
  const auto h1 = read_header(in);
  if (!h1) return std::nullopt;
  auto data = std::make_shared<Data>();
  if (!read_block(in, *h1, 4, data->changes, data->initial)) return std::nullopt;
  if (h1->version >= '2') {
    // The 64-bit data replaces the 32-bit data, and a footer rule covers the time after it.
    const auto h2 = read_header(in);
    if (!h2 || !read_block(in, *h2, 8, data->changes, data->initial)) return std::nullopt;
    const std::string_view rest = in.rest();
    if (rest.empty() || rest[0] != '\n') return std::nullopt;
    const auto end = rest.find('\n', 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view footer = rest.substr(1, end - 1);
    // An empty footer, or one this reader does not understand, leaves the last offset in force.
    if (!footer.empty()) data->rule = RuleParser{footer}.parse();
  }
  return TimeZone{std::move(data)};
}

std::optional<TimeZone> TimeZone::from_file(const std::filesystem::path& path) {
  // Zone files are a few KiB.
  constexpr std::uint64_t kMaxZoneFileBytes = 1 << 20;
  const auto bytes = data_files::read_all(path, kMaxZoneFileBytes);
  if (!bytes) return std::nullopt;
  return from_tzif(*bytes);
}

std::optional<TimeZone> TimeZone::from_tz_variable(std::string_view value, const std::filesystem::path& zone_dir) {
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  if (value.empty()) return utc();
  const std::filesystem::path path{std::string{value}};
  // An absolute path is only read as a file, with no rule fallback; a name with a ".." part skips
  // the zone_dir lookup and is read only as a rule.
  if (value.front() == '/') return from_file(path);
  const bool climbs = std::any_of(path.begin(), path.end(), [](const auto& part) { return part == ".."; });
  if (!climbs) {
    if (auto zone = from_file(zone_dir / path)) return zone;
  }
  return from_posix_rule(value);
}

#ifndef _WIN32
TimeZone TimeZone::system() {
  // A set but unusable TZ gives UTC, not /etc/localtime; an empty TZ is UTC as well.
  if (const char* tz = std::getenv("TZ")) return from_tz_variable(tz).value_or(utc());
  return from_file("/etc/localtime").value_or(utc());
}
#endif

std::int64_t TimeZone::offset_at_seconds(std::int64_t t) const {
  if (!data_) return 0;
  const auto& c = data_->changes;
  // The explicit changes answer unless t is at or after the last one and a rule exists, so at the
  // last change's own instant the rule already decides.
  if (!c.empty() && (t < c.back().at || !data_->rule)) {
    // upper_bound finds the first change after t; the one before it is in force, or the initial
    // offset before the first.
    const auto it = std::upper_bound(c.begin(), c.end(), t, [](std::int64_t v, const auto& ch) { return v < ch.at; });
    return it == c.begin() ? data_->initial.count() : std::prev(it)->offset.count();
  }
  if (!data_->rule) return data_->initial.count();
  return rule_offset(*data_->rule, t);
}

std::optional<OffsetChange> TimeZone::next_change(std::int64_t after) const {
  if (!data_) return std::nullopt;
  const auto& c = data_->changes;
  const auto it = std::upper_bound(c.begin(), c.end(), after, [](std::int64_t v, const auto& ch) { return v < ch.at; });
  if (it != c.end()) return *it;
  if (!data_->rule) return std::nullopt;
  // Past the explicit changes, the first generated rule change after `after` is next.
  for (const auto& ch : rule_changes_around(*data_->rule, utc_year(after))) {
    if (ch.at > after) return ch;
  }
  return std::nullopt;
}

chr::seconds TimeZone::offset_at(WallTime t) const {
  return chr::seconds{offset_at_seconds(chr::floor<chr::seconds>(t.time_since_epoch()).count())};
}

chr::year_month_day TimeZone::local_date(WallTime t) const {
  const std::int64_t s = chr::floor<chr::seconds>(t.time_since_epoch()).count();
  // Shifting by the offset, then flooring to days, gives the local date: 23:30 UTC at +1 h is
  // 00:30 the next day.
  return chr::year_month_day{chr::floor<chr::days>(chr::sys_seconds{chr::seconds{s + offset_at_seconds(s)}})};
}

std::optional<WallTime> TimeZone::day_start(chr::year_month_day day) const {
  if (!day.ok()) return std::nullopt;
  const std::int64_t midnight = chr::sys_seconds{chr::sys_days{day}}.time_since_epoch().count();
  // Walk the stretches of constant offset from well before the day; the first one in which the local
  // clock reaches midnight holds the answer.
  std::int64_t from = midnight - 2 * kDay;
  std::int64_t offset = offset_at_seconds(from);
  while (from < midnight + 2 * kDay) {
    const auto next = next_change(from);
    const std::int64_t until = next ? next->at : std::numeric_limits<std::int64_t>::max();
    // On a stretch with offset o the clock reads midnight at midnight - o; if that precedes the
    // stretch, the clock jumped past midnight and the stretch's start answers. Example: -3 h to -2
    // h at local 00:00 changes at 03:00 UTC; the -3 h stretch ends at its candidate 03:00, and the
    // next returns max(03:00, 02:00) = 03:00 UTC.
    const std::int64_t candidate = std::max(from, midnight - offset);
    // Where a fall-back repeats midnight, the earlier stretch returns first, so the earlier
    // instant wins.
    if (candidate < until) {
      if (!seconds_fit_walltime(candidate)) return std::nullopt;
      return WallTime{chr::duration_cast<WallTime::duration>(chr::seconds{candidate})};
    }
    from = until;
    offset = next->offset.count();
  }
  return std::nullopt;
}

}  // namespace qv::time
