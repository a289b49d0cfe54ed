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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/data_files.h"
#include "qv-base/expected.h"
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
// would read as empty) is kept aside and a fresh one made, as is one that is not the service's own. After
// an append cut short the next one starts on a line of its own (AppendFile).
qv::expected<void, data_files::IoError> append(const HistoryStore& store, const ipc::HealthEvent& event);

// Deletes the day files older than six days before the local date of `now`, and what was kept aside from
// their names (a folder with all in it, never following a link out of it); other files stay, and every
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

// The lines of one day file, read a piece at a time: each step makes one read of at most a given number
// of bytes and hands over the lines it completed (the piece after the last "\n" too, ended or not),
// skipping lines longer than kMaxLineBytes. A file that cannot be opened, or is larger than
// kMaxDayFileBytes, has no lines (one that is there but not read is told); a read error ends it, told too.
class DayFileLines {
 public:
  static constexpr std::size_t kReadBytes = 64 * 1024;
  explicit DayFileLines(std::filesystem::path path) : path_(std::move(path)) {}
  // One read of at most kReadBytes; the file is opened at the first. False once the file is done (and
  // then nothing is held).
  bool step(const std::function<void(std::string_view)>& line);
  // Bytes held between steps: the read buffer and an unfinished line.
  std::size_t held() const { return buf_.capacity() + pending_.capacity(); }

 private:
  std::filesystem::path path_;
  std::optional<data_files::ReadFile> file_;
  std::string buf_;
  std::string pending_;
  bool started_ = false;
  bool too_long_ = false;
};

// Replays one event into the state carried into a day: a tunnel start sets sharing, a stop clears sharing
// and the issue; an issue's start or escalation sets the issue, its end clears it.
void replay(ipc::DayStart& start, const ipc::HealthEvent& event);

// read_range with the end included; for the diagnostics timeline.
std::vector<ipc::HealthEvent> events_between(const HistoryStore& store, time::WallTime from, time::WallTime to);

// Lines longer than this are skipped by every reader rather than held whole (the monitor's longest are a
// few hundred bytes).
inline constexpr std::size_t kMaxLineBytes = 1 << 20;
// A day file larger than this is not read (it counts as unreadable): about 50,000 of the longest events (an
// issue with a full snapshot is some 330 bytes), one every two seconds all day, far more than the monitor
// records in a day, and still little to hold at once.
inline constexpr std::uint64_t kMaxDayFileBytes = 16 << 20;

// The newest `max_events` of the events events_between gives, in the same order, and whether older ones
// of the window were left out. The day files are read newest first and no further once enough is found,
// each as a stream, so the memory it takes does not grow with the history.
// `stop`, when given, is asked between reads: once it answers true the reading ends, with what it has.
struct RecentEvents {
  std::vector<ipc::HealthEvent> events;
  bool left_out = false;
};
RecentEvents recent_events_between(const HistoryStore& store, time::WallTime from, time::WallTime to,
                                   std::size_t max_events, const std::function<bool()>& stop = {});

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

// Reads of the day files (DayFileLines steps) that one step of a DayReply makes at most, and the size at
// which a step hands its piece over.
inline constexpr int kReplyReadsPerStep = 4;
inline constexpr std::size_t kReplyPieceBytes = 64 * 1024;

// The history reply line for `day`, made a step at a time: byte for byte what encoding
// Response::History{load_range(...)} gives, but read and written as a stream. No step reads more than
// kReplyReadsPerStep reads of the day files, and between steps nothing is held but an unfinished line of
// a file, so a reply for a large day costs no more memory than one for a small day, and no step holds a
// thread for long.
class DayReply {
 public:
  // The day's bounds and the seven days are fixed here, as of the clock's wall time; the files are read
  // by next(). Cheap: reads nothing.
  DayReply(std::shared_ptr<const HistoryStore> store, const time::TimeZone& tz,
           std::optional<std::chrono::year_month_day> day, const time::Clock& clock = time::real_clock());
  // Whether the day is one of the seven a reply covers; any other is refused (bad_day).
  bool in_range() const;
  // One step: what it completed of the reply line, possibly nothing; the last piece ends with "\n".
  // Blocking.
  std::string next();
  bool done() const { return phase_ == Phase::Done; }
  // The most bytes one reply has held at once: the piece being made, the read buffer and an unfinished
  // line.
  std::size_t peak_held() const { return peak_held_; }

 private:
  enum class Phase { Start, Events, Tail, Done };
  struct Files {
    time::WallTime from;
    time::WallTime end;
    std::chrono::sys_days at;    // the next date whose file is read
    std::chrono::sys_days last;  // the last one
  };
  // Reads up to one step of `files`, handing `keep` the events of their window (of the lines `wanted`
  // lets through, when given); false once they are all done.
  bool read(Files& files, int& reads, std::string& piece, bool (*wanted)(std::string_view),
            const std::function<void(ipc::HealthEvent&&)>& keep);

  std::shared_ptr<const HistoryStore> store_;
  ipc::HistoryDay day_;  // everything but the events; `start` once Phase::Start is over
  std::optional<Files> start_files_;
  std::optional<Files> event_files_;
  std::optional<DayFileLines> lines_;
  Phase phase_ = Phase::Start;
  std::string tail_;
  bool first_event_ = true;
  std::size_t peak_held_ = 0;
};

}  // namespace qv::history
