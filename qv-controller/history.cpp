#include "qv-controller/history.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <system_error>

#include "qv-base/json.h"
#include "qv-base/log.h"
#include "qv-ipc/line.h"
#include "qv-ipc/response.h"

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
void tell_unread(const fs::path& path, const data_files::IoError& error) {
  if (error.not_found) return;
  const std::string text = data_files::path_text(path) + ": " + error.text;
  const log::Level level = data_files::first_telling("history " + text) ? log::Level::Warn : log::Level::Debug;
  QV_LOG(level, kLogTarget, "not reading history from {}", text);
}

}  // namespace

fs::path day_path(const fs::path& dir, chr::year_month_day date) {
  return dir / (time::format_date(date) + std::string{kSuffix});
}

qv::expected<void, data_files::IoError> append(const HistoryStore& store, const HealthEvent& event) {
  const fs::path path = day_path(store.dir, store.tz.local_date(event.t.wall()));
  if (auto made = data_files::create_folders(store.dir); !made) return qv::unexpected(std::move(made.error()));
  std::string line;
  line.reserve(128);
  line += ipc::serialize_health_event_file(event);
  line += '\n';
  // A file beyond what its readers take would read as empty: it is kept aside and a fresh one started.
  auto file = data_files::AppendFile::open(path, kMaxDayFileBytes);
  if (!file) return qv::unexpected(std::move(file.error()));
  return file->append(line);
}

void prune(const HistoryStore& store, WallTime now) {
  const auto cutoff = add_days(store.tz.local_date(now), -(kRetainedDays - 1));
  if (!cutoff) return;
  auto entries = data_files::list_folder(store.dir);
  if (!entries) return;
  for (const fs::path& entry : *entries) {
    const auto name = data_files::path_utf8(entry.filename());
    if (!name) continue;
    // A day kept aside (over its bound, a folder in the way) goes with its day, whatever it is.
    const auto aside = data_files::aside_of(*name);
    const std::string_view day = aside.value_or(*name);
    if (!day.ends_with(kSuffix)) continue;
    const auto date = time::parse_date(day.substr(0, day.size() - kSuffix.size()));
    if (!date || *date >= *cutoff) continue;
    // Only a plain file goes from a day's own name: a link or a folder there is left where it is.
    (void)(aside ? data_files::remove_tree(entry) : data_files::remove_file(entry));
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

bool DayFileLines::step(const std::function<void(std::string_view)>& line) {
  if (!started_) {
    started_ = true;
    auto file = data_files::ReadFile::open(path_, kMaxDayFileBytes);
    if (!file) {
      tell_unread(path_, file.error());
      return false;
    }
    file_.emplace(std::move(*file));
    buf_.resize(kReadBytes);
  }
  if (!file_) return false;
  const auto n = file_->read(buf_.data(), buf_.size());
  if (!n || *n == 0) {
    if (!n) tell_unread(path_, n.error());
    if (!too_long_ && !pending_.empty()) line(std::string_view(pending_));
    // Nothing is held once the file is done.
    file_.reset();
    std::string().swap(buf_);
    std::string().swap(pending_);
    return false;
  }
  std::string_view chunk(buf_.data(), *n);
  for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
    if (!too_long_ && pending_.size() + nl <= kMaxLineBytes) {
      if (pending_.empty()) {
        line(chunk.substr(0, nl));
      } else {
        pending_.append(chunk.substr(0, nl));
        line(std::string_view(pending_));
      }
    }
    pending_.clear();
    too_long_ = false;
  }
  if (too_long_ || pending_.size() + chunk.size() > kMaxLineBytes) {
    std::string().swap(pending_);
    too_long_ = true;
  } else {
    pending_.append(chunk);
  }
  return true;
}

namespace {

// Calls `line` with each line of the file, as DayFileLines reads them.
void for_each_line(const fs::path& path, const std::function<void(std::string_view)>& line) {
  DayFileLines lines(path);
  while (lines.step(line)) {
  }
}

// The window that read_range reads: the events from `from` to the later of `from` and `to`, in the files of
// their local dates and one more on each side.
struct Span {
  WallTime from;
  WallTime end;
  chr::sys_days first;
  chr::sys_days last;
};

std::optional<Span> span_of(const HistoryStore& store, WallTime from, WallTime to) {
  const WallTime end = std::max(from, to);
  const auto first = add_days(store.tz.local_date(from), -1);
  const auto last = add_days(store.tz.local_date(end), 1);
  if (!first || !last) return std::nullopt;
  return Span{from, end, chr::sys_days{*first}, chr::sys_days{*last}};
}

}  // namespace

std::vector<HealthEvent> read_range(const HistoryStore& store, WallTime from, WallTime to, bool include_end) {
  std::vector<HealthEvent> out;
  const auto span = span_of(store, from, to);
  if (!span) return out;
  for (chr::sys_days d = span->first; d <= span->last; d += chr::days{1}) {
    for_each_line(day_path(store.dir, chr::year_month_day{d}), [&](std::string_view line) {
      auto e = ipc::parse_health_event(line);
      if (e && from <= e->t && (e->t < span->end || (include_end && e->t == span->end))) out.push_back(std::move(*e));
    });
  }
  return out;
}

std::vector<HealthEvent> events_between(const HistoryStore& store, WallTime from, WallTime to) {
  return read_range(store, from, to, true);
}

RecentEvents recent_events_between(const HistoryStore& store, WallTime from, WallTime to, std::size_t max_events,
                                   const std::function<bool()>& stop) {
  RecentEvents out;
  const auto span = span_of(store, from, to);
  if (!span) return out;
  const WallTime end = span->end;
  // One more than asked for tells whether any were left out.
  const std::size_t wanted = max_events + 1;
  std::deque<HealthEvent> kept;  // oldest first
  for (chr::sys_days d = span->last; d >= span->first && kept.size() < wanted; d -= chr::days{1}) {
    const std::size_t room = wanted - kept.size();
    std::deque<HealthEvent> newest;  // this file's last `room` events of the window
    DayFileLines lines(day_path(store.dir, chr::year_month_day{d}));
    const auto take = [&](std::string_view line) {
      auto e = ipc::parse_health_event(line);
      if (!e || e->t < from || end < e->t) return;
      if (newest.size() == room) newest.pop_front();
      newest.push_back(std::move(*e));
    };
    while (lines.step(take)) {
      if (stop && stop()) return out;
    }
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

void replay(ipc::DayStart& start, const HealthEvent& event) {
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

namespace {

// The first instants of the seven days before `date` and of `date`: what day_start replays.
std::optional<std::pair<WallTime, WallTime>> week_before(const HistoryStore& store, chr::year_month_day date) {
  const auto first = add_days(date, -7);
  const auto b = first ? store.tz.day_start(*first) : std::nullopt;
  const auto e = store.tz.day_start(date);
  if (!b || !e) return std::nullopt;
  return std::pair{*b, *e};
}

// The first instants of `date` and of the next date: the events of the day.
std::optional<std::pair<WallTime, WallTime>> day_bounds(const HistoryStore& store, chr::year_month_day date) {
  const auto next = add_days(date, 1);
  const auto b = store.tz.day_start(date);
  const auto e = next ? store.tz.day_start(*next) : std::nullopt;
  if (!b || !e) return std::nullopt;
  return std::pair{*b, *e};
}

// A history reply without its events and with nothing open at the day's start; `date` is the day's.
ipc::HistoryDay day_frame(const time::TimeZone& tz, std::optional<chr::year_month_day> day, const time::Clock& clock,
                          chr::year_month_day& date) {
  const WallTime now = clock.wall_now();
  const chr::year_month_day today = tz.local_date(now);
  date = day.value_or(today);
  const WallTime begin = tz.day_start(date).value_or(now);
  const auto following = add_days(date, 1);
  const WallTime next = (following ? tz.day_start(*following) : std::nullopt).value_or(now);

  ipc::HistoryDay out;
  out.day = time::format_date(date);
  for (int back = kRetainedDays - 1; back >= 0; --back) {
    if (const auto d = add_days(today, -back)) out.days.push_back(time::format_date(*d));
  }
  out.begin = begin;
  out.end = std::max(begin, std::min(now, next));
  return out;
}

}  // namespace

std::vector<HealthEvent> day_events(const HistoryStore& store, chr::year_month_day date) {
  const auto bounds = day_bounds(store, date);
  if (!bounds) return {};
  return read_range(store, bounds->first, bounds->second, false);
}

ipc::DayStart day_start(const HistoryStore& store, chr::year_month_day date) {
  ipc::DayStart start;
  const auto bounds = week_before(store, date);
  if (!bounds) return start;
  for (const auto& event : read_range(store, bounds->first, bounds->second, false)) replay(start, event);
  return start;
}

ipc::HistoryDay load_range(const HistoryStore* store, const time::TimeZone& tz, std::optional<chr::year_month_day> day,
                           const time::Clock& clock) {
  chr::year_month_day date;
  ipc::HistoryDay out = day_frame(tz, day, clock, date);
  if (store) {
    out.events = day_events(*store, date);
    out.start = day_start(*store, date);
  }
  return out;
}

// ---- The reply, as a stream

namespace {
constexpr std::string_view kNoEvents = "\"events\":[]";

// Whether a line may be an event that replay() acts on: a tunnel start or stop or an issue. Without an
// escape a JSON string holds its text as it is, so a line that names none of these kinds and has no
// escape cannot decode to one; the week a day's start replays is mostly other events.
bool may_change_start(std::string_view line) {
  return line.find('\\') != std::string_view::npos || line.find("\"issue\"") != std::string_view::npos ||
         line.find("\"tunnelSt") != std::string_view::npos;
}
}  // namespace

DayReply::DayReply(std::shared_ptr<const HistoryStore> store, const time::TimeZone& tz,
                   std::optional<chr::year_month_day> day, const time::Clock& clock)
    : store_(std::move(store)) {
  chr::year_month_day date;
  day_ = day_frame(tz, day, clock, date);
  if (!store_) return;
  const auto files = [&](std::pair<WallTime, WallTime> bounds) -> std::optional<Files> {
    const auto span = span_of(*store_, bounds.first, bounds.second);
    if (!span) return std::nullopt;
    return Files{span->from, span->end, span->first, span->last};
  };
  if (const auto bounds = week_before(*store_, date)) start_files_ = files(*bounds);
  if (const auto bounds = day_bounds(*store_, date)) event_files_ = files(*bounds);
}

bool DayReply::in_range() const { return std::find(day_.days.begin(), day_.days.end(), day_.day) != day_.days.end(); }

bool DayReply::read(Files& files, int& reads, std::string& piece, bool (*wanted)(std::string_view),
                    const std::function<void(HealthEvent&&)>& keep) {
  const auto line = [&](std::string_view text) {
    if (wanted && !wanted(text)) return;
    auto e = ipc::parse_health_event(text);
    if (e && files.from <= e->t && e->t < files.end) keep(std::move(*e));
  };
  while (reads < kReplyReadsPerStep && piece.size() < kReplyPieceBytes) {
    if (!lines_) {
      if (files.at > files.last) return false;
      lines_.emplace(day_path(store_->dir, chr::year_month_day{files.at}));
      files.at += chr::days{1};
    }
    ++reads;
    const bool more = lines_->step(line);
    peak_held_ = std::max(peak_held_, piece.capacity() + lines_->held());
    if (!more) lines_.reset();
  }
  return true;
}

std::string DayReply::next() {
  std::string piece;
  int reads = 0;
  while (phase_ != Phase::Done && reads < kReplyReadsPerStep && piece.size() < kReplyPieceBytes) {
    if (phase_ == Phase::Start) {
      const auto start = [this](HealthEvent&& e) { replay(day_.start, e); };
      if (start_files_ && read(*start_files_, reads, piece, may_change_start, start)) continue;
      // The line as the whole reply would be encoded, without events: the events go between its "[" and "]".
      std::string line = ipc::encode_line(ipc::Response(ipc::Response::History{day_}));
      const std::size_t at = line.find(kNoEvents);
      if (at == std::string::npos) {
        piece += line;
        phase_ = Phase::Done;
        break;
      }
      const std::size_t close = at + kNoEvents.size() - 1;
      piece.append(line, 0, close);
      tail_ = line.substr(close);
      phase_ = Phase::Events;
    } else if (phase_ == Phase::Events) {
      const auto write = [&](HealthEvent&& e) {
        if (!first_event_) piece += ',';
        first_event_ = false;
        json::Writer w(piece);
        ipc::serialize_health_event(w, e);
      };
      if (event_files_ && read(*event_files_, reads, piece, nullptr, write)) continue;
      phase_ = Phase::Tail;
    } else {
      piece += tail_;
      std::string().swap(tail_);
      phase_ = Phase::Done;
    }
  }
  peak_held_ = std::max(peak_held_, piece.capacity() + (lines_ ? lines_->held() : 0));
  return piece;
}

}  // namespace qv::history
