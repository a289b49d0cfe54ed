#include "qv-controller/history.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <system_error>

#include "qv-base/log.h"

namespace qv::history {

namespace chr = std::chrono;
namespace fs = std::filesystem;
using ipc::EventKind;
using ipc::HealthEvent;
using ipc::IssuePhase;
using time::WallTime;

namespace {

constexpr std::string_view kSuffix = ".jsonl";

std::optional<chr::year_month_day> add_days(chr::year_month_day date, int n) {
  const chr::year_month_day out{chr::sys_days{date} + chr::days{n}};
  if (!out.ok()) return std::nullopt;
  return out;
}

// A day file that is there but is not read (too large, not the service's own) counts as empty; that is
// told, once per file and reason, since the day then looks quieter than it was.
void tell_unread(const fs::path& path, const log::io::IoError& error) {
  if (error.not_found) return;
  const std::string text = log::io::path_text(path) + ": " + error.text;
  const log::Level level = log::io::first_telling("history " + text) ? log::Level::Warn : log::Level::Debug;
  QV_LOG(level, kLogTarget, "not reading history from {}", text);
}

}  // namespace

fs::path day_path(const fs::path& dir, chr::year_month_day date) {
  return dir / (time::format_date(date) + std::string{kSuffix});
}

qv::expected<void, log::io::IoError> append(const HistoryStore& store, const HealthEvent& event) {
  const fs::path path = day_path(store.dir, store.tz.local_date(event.t.wall()));
  if (auto made = log::io::create_folders(store.dir); !made) return qv::unexpected(std::move(made.error()));
  std::string line;
  line.reserve(128);
  line += ipc::serialize_health_event_file(event);
  line += '\n';
  // A file beyond what its readers take would read as empty: it is kept aside and a fresh one started.
  auto file = log::io::AppendFile::open(path, kMaxDayFileBytes);
  if (!file) return qv::unexpected(std::move(file.error()));
  return file->append(line);
}

void prune(const HistoryStore& store, WallTime now) {
  const auto cutoff = add_days(store.tz.local_date(now), -(kRetainedDays - 1));
  if (!cutoff) return;
  auto entries = log::io::list_folder(store.dir);
  if (!entries) return;
  for (const fs::path& entry : *entries) {
    const auto name = log::io::path_utf8(entry.filename());
    if (!name || !name->ends_with(kSuffix)) continue;
    const auto date = time::parse_date(std::string_view{*name}.substr(0, name->size() - kSuffix.size()));
    if (!date || *date >= *cutoff) continue;
    // Only a plain file goes: a link or a folder under a day file's name is left where it is.
    (void)log::io::remove_file(entry);
  }
}

std::vector<HealthEvent> parse_lines(std::string_view bytes) {
  std::vector<HealthEvent> out;
  while (true) {
    const auto nl = bytes.find('\n');
    auto event = ipc::parse_health_event(bytes.substr(0, nl));
    if (event) out.push_back(std::move(*event));
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<HealthEvent> read_range(const HistoryStore& store, WallTime from, WallTime to, bool include_end) {
  const WallTime end = std::max(from, to);
  std::vector<HealthEvent> out;
  const auto first = add_days(store.tz.local_date(from), -1);
  const auto last = add_days(store.tz.local_date(end), 1);
  if (!first || !last) return out;
  for (chr::sys_days d{*first}; d <= chr::sys_days{*last}; d += chr::days{1}) {
    const fs::path path = day_path(store.dir, chr::year_month_day{d});
    const auto bytes = log::io::read_all(path, kMaxDayFileBytes);
    if (!bytes) {
      tell_unread(path, bytes.error());
      continue;
    }
    for (auto& e : parse_lines(*bytes)) {
      if (from <= e.t && (e.t < end || (include_end && e.t == end))) out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<HealthEvent> events_between(const HistoryStore& store, WallTime from, WallTime to) {
  return read_range(store, from, to, true);
}

namespace {

// Calls `line` with each "\n"-separated piece of the file (the last one too), skipping pieces longer than
// kMaxLineBytes. A file that cannot be opened (or is larger than kMaxDayFileBytes) has no lines; a read
// error ends it.
template <class F>
void for_each_line(const fs::path& path, F line) {
  auto file = log::io::ReadFile::open(path, kMaxDayFileBytes);
  if (!file) {
    tell_unread(path, file.error());
    return;
  }
  std::string buf(64 * 1024, '\0');
  std::string pending;
  bool too_long = false;
  for (;;) {
    const auto n = file->read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (!too_long && pending.size() + nl <= kMaxLineBytes) {
        if (pending.empty()) {
          line(chunk.substr(0, nl));
        } else {
          pending.append(chunk.substr(0, nl));
          line(std::string_view(pending));
        }
      }
      pending.clear();
      too_long = false;
    }
    if (too_long || pending.size() + chunk.size() > kMaxLineBytes) {
      pending.clear();
      too_long = true;
    } else {
      pending.append(chunk);
    }
  }
  if (!too_long && !pending.empty()) line(std::string_view(pending));
}

}  // namespace

RecentEvents recent_events_between(const HistoryStore& store, WallTime from, WallTime to, std::size_t max_events) {
  const WallTime end = std::max(from, to);
  RecentEvents out;
  const auto first = add_days(store.tz.local_date(from), -1);
  const auto last = add_days(store.tz.local_date(end), 1);
  if (!first || !last) return out;
  // One more than asked for tells whether any were left out.
  const std::size_t wanted = max_events + 1;
  std::deque<HealthEvent> kept;  // oldest first
  for (chr::sys_days d{*last}; d >= chr::sys_days{*first} && kept.size() < wanted; d -= chr::days{1}) {
    const std::size_t room = wanted - kept.size();
    std::deque<HealthEvent> newest;  // this file's last `room` events of the window
    for_each_line(day_path(store.dir, chr::year_month_day{d}), [&](std::string_view line) {
      auto e = ipc::parse_health_event(line);
      if (!e || e->t < from || end < e->t) return;
      if (newest.size() == room) newest.pop_front();
      newest.push_back(std::move(*e));
    });
    kept.insert(kept.begin(), std::make_move_iterator(newest.begin()), std::make_move_iterator(newest.end()));
  }
  if (kept.size() > max_events) {
    out.left_out = true;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - max_events));
  }
  out.events.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

std::optional<ipc::LastIssue> last_issue(const HistoryStore& store, WallTime now) {
  if (now < WallTime::min() + chr::seconds{86400}) return std::nullopt;
  const auto events = read_range(store, now - chr::seconds{86400}, now, true);
  const auto it = std::find_if(events.rbegin(), events.rend(), [](const HealthEvent& e) {
    return e.kind == EventKind::Issue && e.phase == IssuePhase::End;
  });
  if (it == events.rend() || !it->cause) return std::nullopt;
  return ipc::LastIssue{*it->cause, it->t.wall(), it->duration};
}

std::vector<HealthEvent> day_events(const HistoryStore& store, chr::year_month_day date) {
  const auto next = add_days(date, 1);
  const auto b = store.tz.day_start(date);
  const auto e = next ? store.tz.day_start(*next) : std::nullopt;
  if (!b || !e) return {};
  return read_range(store, *b, *e, false);
}

ipc::DayStart day_start(const HistoryStore& store, chr::year_month_day date) {
  ipc::DayStart start;
  const auto week_before = add_days(date, -7);
  const auto b = week_before ? store.tz.day_start(*week_before) : std::nullopt;
  const auto e = store.tz.day_start(date);
  if (!b || !e) return start;
  for (const auto& event : read_range(store, *b, *e, false)) {
    switch (event.kind) {
      case EventKind::Issue:
        if (event.phase == IssuePhase::Start || event.phase == IssuePhase::Escalate) {
          start.issue = event.cause;
        } else if (event.phase == IssuePhase::End) {
          start.issue.reset();
        }
        break;
      case EventKind::TunnelStarted:
        start.sharing = true;
        break;
      case EventKind::TunnelStopped:
        start.sharing = false;
        start.issue.reset();
        break;
      default:
        break;
    }
  }
  return start;
}

ipc::HistoryDay load_range(const HistoryStore* store, const time::TimeZone& tz, std::optional<chr::year_month_day> day,
                           const time::Clock& clock) {
  const WallTime now = clock.wall_now();
  const chr::year_month_day today = tz.local_date(now);
  const chr::year_month_day date = day.value_or(today);
  const WallTime begin = tz.day_start(date).value_or(now);
  const auto following = add_days(date, 1);
  const WallTime next = (following ? tz.day_start(*following) : std::nullopt).value_or(now);

  ipc::HistoryDay out;
  if (store) {
    out.events = day_events(*store, date);
    out.start = day_start(*store, date);
  }
  out.day = time::format_date(date);
  for (int back = kRetainedDays - 1; back >= 0; --back) {
    if (const auto d = add_days(today, -back)) out.days.push_back(time::format_date(*d));
  }
  out.begin = begin;
  out.end = std::max(begin, std::min(now, next));
  return out;
}

}  // namespace qv::history
