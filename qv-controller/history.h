// The connection history: every HealthEvent on disk, one JSON-lines file per local calendar day
// ("2025-03-07.jsonl" in the health folder), seven days kept. Lines stay in the order the events were
// recorded, which is not always the order of their times; readers never re-sort.
//
// Reads never fail: a missing or unreadable file counts as empty (one that is there but not read is told
// once) and an undecodable line (a truncated last line still being written, say) is skipped. Files are opened with
// read, write and delete sharing and each event is appended in one write, so readers need no lock against the writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "qv-base/expected.h"
#include "qv-base/log_io.h"
#include "qv-base/time.h"
#include "qv-base/time_zone.h"
#include "qv-ipc/health.h"

namespace qv::history {

// Its records are the health monitor's.
inline constexpr std::string_view kLogTarget = "qv_core::health::monitor";

// The health folder and the zone whose local dates name the day files.
struct HistoryStore {
  std::filesystem::path dir;
  time::TimeZone tz;
};

// Days a file is kept: today and the six before it.
inline constexpr int kRetainedDays = 7;

// `dir`/"%Y-%m-%d.jsonl".
std::filesystem::path day_path(const std::filesystem::path& dir, std::chrono::year_month_day date);

// Appends the event, as one compact JSON line, to the file of its local date, creating the folder (with
// its parents) and the file as needed. Under the data folder a file there beyond kMaxDayFileBytes (which
// would read as empty) is kept aside and a fresh one made, as is one that is not the service's own.
qv::expected<void, log::io::IoError> append(const HistoryStore& store, const ipc::HealthEvent& event);

// Deletes the day files older than six days before the local date of `now`; other files stay, and every
// failure is ignored.
void prune(const HistoryStore& store, time::WallTime now);

// The events with from <= t < end (or <= end with `include_end`), end being the later of from and to,
// in file order, read from the files of the local dates of the window and one more on each side (a file
// that is missing, cannot be read or is larger than kMaxDayFileBytes adds nothing).
std::vector<ipc::HealthEvent> read_range(const HistoryStore& store, time::WallTime from, time::WallTime to,
                                         bool include_end);

// The events of a file's bytes: one per "\n"-separated piece (the last one too, ended or not) that
// decodes; other pieces are skipped.
std::vector<ipc::HealthEvent> parse_lines(std::string_view bytes);

// read_range with the end included; for the diagnostics timeline.
std::vector<ipc::HealthEvent> events_between(const HistoryStore& store, time::WallTime from, time::WallTime to);

// Lines longer than this are skipped by recent_events_between rather than held whole.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;
// A day file larger than this is not read (it counts as unreadable): about 50,000 of the longest events (an
// issue with a full snapshot is some 330 bytes), one every two seconds all day, far more than the monitor
// records in a day, and still little to hold at once.
inline constexpr std::uint64_t kMaxDayFileBytes = 16 << 20;

// The newest `max_events` of the events events_between gives, in the same order, and whether older ones
// of the window were left out. The day files are read newest first and no further once enough is found,
// each as a stream, so the memory it takes does not grow with the history.
struct RecentEvents {
  std::vector<ipc::HealthEvent> events;
  bool left_out = false;
};
RecentEvents recent_events_between(const HistoryStore& store, time::WallTime from, time::WallTime to,
                                   std::size_t max_events);

// The last issue end in file order within the 24 hours up to `now`; absent when there is none or when
// that event has no cause.
std::optional<ipc::LastIssue> last_issue(const HistoryStore& store, time::WallTime now);

// The events from the first instant of `date` up to, not including, the first instant of the next date.
std::vector<ipc::HealthEvent> day_events(const HistoryStore& store, std::chrono::year_month_day date);

// Whether a tunnel session and which issue were open at the first instant of `date`, rebuilt from the
// seven days before it.
ipc::DayStart day_start(const HistoryStore& store, std::chrono::year_month_day date);

// The history reply for `day` (today when absent) as of the clock's wall time. Without a store the day
// has no events and nothing open at its start. Blocking: run it off the async runtime.
ipc::HistoryDay load_range(const HistoryStore* store, const time::TimeZone& tz,
                           std::optional<std::chrono::year_month_day> day,
                           const time::Clock& clock = time::real_clock());

}  // namespace qv::history
