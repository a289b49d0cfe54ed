// The service's log output and its reader: one file per UTC day ("service.log.2025-03-05") in the logs
// folder, written by one background thread through a bounded, lossy queue so that no emitter ever waits
// for the disk; standard error in console mode, or instead of the files when they cannot be opened; and
// logs::recent_lines, which reads the files back for the diagnostics bundle.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv-base/expected.h"
#include "qv-base/log.h"
#include "qv-base/time.h"

namespace qv::logs {

inline constexpr std::string_view kFileStem = "service.log";
inline constexpr std::size_t kQueueCapacity = 128'000;
inline constexpr std::size_t kReadBuffer = 8192;    // bytes read at a time by recent_lines
inline constexpr std::size_t kMaxLineBytes = 8192;  // longer lines are cut by recent_lines
inline constexpr std::string_view kTarget = "quorvanta_service::windows::logs";

// "service.log.YYYY-MM-DD".
std::string file_name(std::chrono::year_month_day day);

// Fixed settings of the log output; tests shorten or replace them.
struct Config {
  std::size_t queue_capacity = kQueueCapacity;
  // How long dropping the LogGuard waits for the writer thread to write out what is queued. Stopping
  // takes no room in the queue, so it never waits for room.
  std::chrono::milliseconds drain_wait{1000};
  const time::Clock* clock = nullptr;   // stamps records and names files; the real clock when null
  log::Output* error_output = nullptr;  // standard error when null
  // Why the folder must not be used (the service could not make it its own): the records go to standard
  // error, as when it cannot be opened, and the folder is not touched.
  std::optional<std::string> refused;
  // When set, `init` puts its WARN "not logging to {folder}: {reason}" here too (a service, which has no
  // standard error, tells it elsewhere).
  std::optional<std::string>* not_logging = nullptr;
};

// ---- The non-blocking writer ----

// A formatted line waiting for the writer thread, with the UTC day of its record.
struct QueuedLine {
  std::string text;
  std::chrono::sys_days day;
};

// Lines taken off the queue together (a deque: appending never moves the lines already queued).
using Batch = std::deque<QueuedLine>;

// Where the writer thread puts lines, in queue order; called only from that thread.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual void write(const Batch& lines) = 0;
};

namespace detail {
class Queue;
}

// Keeps the writer thread alive. Dropping it closes the queue (records emitted afterwards are lost) and
// waits up to Config::drain_wait for the thread to write out what is queued; a thread that takes longer
// is left to finish on its own.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(std::shared_ptr<detail::Queue> queue, std::thread thread, std::chrono::milliseconds drain_wait);
  LogGuard(LogGuard&& other) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

 private:
  void stop();
  std::shared_ptr<detail::Queue> queue_;
  std::thread thread_;
  std::chrono::milliseconds drain_wait_{0};
};

struct NonBlocking {
  std::shared_ptr<log::Sink> sink;  // formats on the emitting thread and queues; drops when full
  LogGuard guard;
};
// A sink whose lines (coloured or not) one thread writes to `destination` through a queue of `capacity`.
NonBlocking non_blocking(std::unique_ptr<Destination> destination, bool colour, std::size_t capacity,
                         std::chrono::milliseconds drain_wait);

// The daily files in `folder`, today's (by `now`) opened for appending at once; the next day's file is
// opened with the first line of a later UTC day. Fails with "failed to create log file: ..." or
// "failed to create log directory: ..." and the system's error text. `replaced` gets the WARN of an open
// that replaced today's file (AppendFile::replaced), which no log was set up yet to take.
qv::expected<std::unique_ptr<Destination>, std::string> open_daily_files(
    const std::filesystem::path& folder, time::WallTime now, log::Output& errors,
    std::optional<std::string>* replaced = nullptr);

// ---- Setting up ----

struct Logging {
  std::shared_ptr<log::Pipeline> pipeline;
  LogGuard guard;
  std::optional<std::string> fallback;  // why the records go to standard error instead of the files
  std::optional<std::string> replaced;  // what opening today's file replaced (AppendFile::replaced)
};

// The pipeline of `init` for the given filter and colour, not installed: the daily files (plus the
// console when `console`), or standard error alone when the folder or today's file cannot be opened.
Logging build(const std::filesystem::path& folder, bool console, log::Filter filter, bool colour,
              const Config& config = {});

// Sets up the process's logging once, before anything is logged: the filter from QUORVANTA_LOG, colour
// unless NO_COLOR is set, the pipeline of `build` installed for good, and, when the files could not be
// opened, the WARN "not logging to {folder}: {reason}" as the first record (and when opening today's file
// replaced what stood at its name, that WARN). Keep the guard until the very
// end of the process. A second call ends the process with "failed to set global default subscriber".
[[nodiscard]] LogGuard init(const std::filesystem::path& folder, bool console, const Config& config = {});

// ---- Reading ----

// A line as recent_lines returns it. `cut`: it was longer than kMaxLineBytes and lost its end, so its
// last word may be part of a longer one (the diagnostics bundle drops what the cut left unrecognisable).
struct LogLine {
  std::string text;
  bool cut = false;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

struct LogFile {
  std::optional<std::chrono::year_month_day> date;  // none for the undated "service.log"
  std::filesystem::path path;
};

// Whether recent_lines reads `entry`: "service.log" (no date), or "service.log.YYYY-MM-DD" of `first_day`
// or later.
std::optional<LogFile> select_log_file(const std::filesystem::directory_entry& entry,
                                       std::chrono::year_month_day first_day);

// A log file that is there but could not be opened, and the system's error text.
struct SkippedFile {
  std::filesystem::path path;
  std::string why;
  friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};

struct RecentLines {
  std::vector<LogLine> lines;
  std::vector<SkippedFile> skipped;  // in the order the files were to be read
};

// The last `max_lines` lines, oldest first, of the records at `from` or later in the log files of `folder`
// (the undated file first, then by date), each cut to kMaxLineBytes (and then marked cut) and decoded
// lossily. A line without a leading timestamp follows the fate of the line before it. Of a file no more
// than its last max_lines * (kMaxLineBytes + 1) bytes are read, what lines of the longest kept length fill
// (the line that limit falls in is dropped), so a huge file costs no more than a full one. A file it
// selected that is there but cannot be opened is skipped and listed, so that the others still count and
// the reader can say what is missing. Fails only when the folder cannot be listed, with
// "{folder}: {system's error text}". Blocks on file reads. `stop`, when given, is asked between reads:
// once it answers true the reading ends, with the lines it has.
qv::expected<RecentLines, std::string> recent_lines(const std::filesystem::path& folder, time::WallTime from,
                                                    std::size_t max_lines, const std::function<bool()>& stop = {});

}  // namespace qv::logs
