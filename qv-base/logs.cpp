#include "qv-base/logs.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <tuple>

#include "qv-base/data_files.h"
#include "qv-base/text.h"

namespace qv::logs {

namespace chr = std::chrono;
namespace fs = std::filesystem;

std::string file_name(chr::year_month_day day) {
  std::string name(kFileStem);
  name += '.';
  name += time::format_date(day);
  return name;
}

// ---- The queue ----

namespace detail {

// Lines from any number of emitters to one writer. Emitters hold the lock only to append a line; the
// writer holds it only to swap the pending lines out, so nobody waits for the disk.
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  // False when the line was dropped: the queue is full or closed.
  bool push(QueuedLine&& line) {
    std::unique_lock lock(mu_);
    if (closed_ || pending_.size() >= capacity_) return false;
    pending_.push_back(std::move(line));
    const bool wake = writer_waiting_;
    writer_waiting_ = false;
    lock.unlock();
    if (wake) cv_.notify_one();
    return true;
  }

  // Waits for lines and swaps them into `batch` (which must be empty); false once closed and empty.
  bool take(Batch& batch) {
    std::unique_lock lock(mu_);
    while (pending_.empty() && !closed_) {
      writer_waiting_ = true;
      cv_.wait(lock);
    }
    if (pending_.empty()) return false;
    pending_.swap(batch);
    return true;
  }

  void close() {
    {
      const std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }

  void mark_done() {
    {
      const std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
  }

  bool wait_done(chr::milliseconds limit) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  Batch pending_;
  bool writer_waiting_ = false;
  bool closed_ = false;
  bool done_ = false;
};

}  // namespace detail

namespace {

class QueueSink final : public log::Sink {
 public:
  QueueSink(std::shared_ptr<detail::Queue> queue, bool colour) : queue_(std::move(queue)), colour_(colour) {}

  void write(const log::Record& record) override {
    QueuedLine line{log::format_line(record, colour_), chr::floor<chr::days>(record.time)};
    queue_->push(std::move(line));
  }

 private:
  std::shared_ptr<detail::Queue> queue_;
  bool colour_;
};

// Lines are handed to the OS in chunks of about this size.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Standard error (the fallback) as a destination.
class OutputDestination final : public Destination {
 public:
  explicit OutputDestination(log::Output& out) : out_(out) {}

  void write(const Batch& lines) override {
    std::string buf;
    for (const auto& line : lines) {
      buf += line.text;
      if (buf.size() >= kWriteChunk) {
        out_.write(buf);
        buf.clear();
      }
    }
    if (!buf.empty()) out_.write(buf);
  }

 private:
  log::Output& out_;
};

// Opens the file of `day` in `folder` for appending, making the folder again if it has gone (never the
// service's own folder, which only its start-up makes: there a folder that has gone is this file's error).
qv::expected<data_files::AppendFile, std::string> open_day_file(const fs::path& folder, chr::year_month_day day) {
  const fs::path path = folder / file_name(day);
  auto file = data_files::AppendFile::open(path);
  if (!file && file.error().not_found) {
    if (auto made = data_files::create_folders(folder); !made)
      return qv::unexpected("failed to create log directory: " + made.error().text);
    file = data_files::AppendFile::open(path);
  }
  if (!file) return qv::unexpected("failed to create log file: " + file.error().text);
  return std::move(*file);
}

class DailyFiles final : public Destination {
 public:
  DailyFiles(fs::path folder, chr::sys_days day, data_files::AppendFile file, log::Output& errors)
      : folder_(std::move(folder)), day_(day), file_(std::move(file)), errors_(errors) {}

  void write(const Batch& lines) override {
    for (const auto& line : lines) {
      // Roll with the first line of a later day; a late line of an earlier day stays in today's file.
      if (line.day > day_) {
        flush();
        roll(line.day);
      }
      buf_ += line.text;
      if (buf_.size() >= kWriteChunk) flush();
    }
    flush();
  }

 private:
  void roll(chr::sys_days day) {
    auto file = open_day_file(folder_, chr::year_month_day{day});
    if (!file) {
      // Keep writing to the open file rather than lose records; try again with the next line.
      report(fmt::format("log writer: can't open {}: {}\n", file_name(chr::year_month_day{day}), file.error()));
      return;
    }
    file_ = std::move(*file);
    day_ = day;
    reported_ = false;
  }

  void flush() {
    if (buf_.empty()) return;
    if (const auto r = file_.append(buf_); !r) {
      report(fmt::format("log writer: can't write {}: {}\n", file_name(chr::year_month_day{day_}), r.error().text));
    } else {
      reported_ = false;
    }
    buf_.clear();
  }

  // One message per run of failures.
  void report(const std::string& text) {
    if (reported_) return;
    reported_ = true;
    errors_.write(text);
  }

  fs::path folder_;
  chr::sys_days day_;
  data_files::AppendFile file_;
  log::Output& errors_;
  std::string buf_;
  bool reported_ = false;
};

}  // namespace

qv::expected<std::unique_ptr<Destination>, std::string> open_daily_files(const fs::path& folder, time::WallTime now,
                                                                         log::Output& errors,
                                                                         std::optional<std::string>* replaced) {
  const auto day = chr::floor<chr::days>(now);
  auto file = open_day_file(folder, chr::year_month_day{day});
  if (!file) return qv::unexpected(std::move(file).error());
  if (replaced) *replaced = file->replaced();
  return std::make_unique<DailyFiles>(folder, day, std::move(*file), errors);
}

// ---- LogGuard ----

LogGuard::LogGuard(std::shared_ptr<detail::Queue> queue, std::thread thread, chr::milliseconds drain_wait)
    : queue_(std::move(queue)), thread_(std::move(thread)), drain_wait_(drain_wait) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    stop();
    queue_ = std::move(other.queue_);
    thread_ = std::move(other.thread_);
    drain_wait_ = other.drain_wait_;
  }
  return *this;
}

LogGuard::~LogGuard() { stop(); }

void LogGuard::stop() {
  if (!queue_) return;
  queue_->close();
  if (queue_->wait_done(drain_wait_))
    thread_.join();
  else
    thread_.detach();  // the disk is too slow; the thread owns what it needs
  queue_.reset();
}

NonBlocking non_blocking(std::unique_ptr<Destination> destination, bool colour, std::size_t capacity,
                         chr::milliseconds drain_wait) {
  auto queue = std::make_shared<detail::Queue>(capacity);
  std::thread thread([queue, dest = std::move(destination)] {
    Batch batch;
    while (queue->take(batch)) {
      try {
        dest->write(batch);
      } catch (...) {
        // Out of memory while writing: these lines are lost, the thread carries on.
      }
      batch.clear();
    }
    queue->mark_done();
  });
  return NonBlocking{std::make_shared<QueueSink>(queue, colour), LogGuard(queue, std::move(thread), drain_wait)};
}

// ---- Setting up ----

Logging build(const fs::path& folder, bool console, log::Filter filter, bool colour, const Config& config) {
  const time::Clock& clock = config.clock ? *config.clock : time::real_clock();
  log::Output& err = config.error_output ? *config.error_output : log::standard_error();

  std::string reason;
  if (config.refused) {
    reason = *config.refused;
  } else if (auto made = data_files::create_folders(folder); !made) {
    reason = made.error().text;
  } else {
    std::optional<std::string> replaced;
    auto files = open_daily_files(folder, clock.wall_now(), err, &replaced);
    if (files) {
      auto writer = non_blocking(std::move(*files), false, config.queue_capacity, config.drain_wait);
      std::vector<std::shared_ptr<log::Sink>> sinks{writer.sink};
      if (console) sinks.push_back(std::make_shared<log::ConsoleSink>(err, colour));
      return Logging{std::make_shared<log::Pipeline>(std::move(filter), std::move(sinks), clock),
                     std::move(writer.guard), std::nullopt, std::move(replaced)};
    }
    reason = std::move(files).error();
  }

  auto writer =
      non_blocking(std::make_unique<OutputDestination>(err), colour, config.queue_capacity, config.drain_wait);
  return Logging{std::make_shared<log::Pipeline>(std::move(filter), std::vector{writer.sink}, clock),
                 std::move(writer.guard), std::move(reason), std::nullopt};
}

LogGuard init(const fs::path& folder, bool console, const Config& config) {
  const bool colour = log::colour_from_env(log::read_env("NO_COLOR"));
  Logging logging = build(folder, console, log::filter_from_env(log::read_env(log::kFilterVariable)), colour, config);
  if (colour && (console || logging.fallback)) data_files::enable_console_colour();
  if (!log::install(logging.pipeline)) {
    data_files::write_standard_error(std::string(log::kAlreadyInstalled) + "\n");
    std::abort();
  }
  // Said when the file was opened, before any log could take it.
  if (logging.replaced) QV_WARN(kTarget, "{}", *logging.replaced);
  if (logging.fallback) {
    const std::string text = fmt::format("not logging to {}: {}", data_files::path_text(folder), *logging.fallback);
    QV_WARN(kTarget, "{}", text);
    if (config.not_logging) *config.not_logging = text;
  }
  return std::move(logging.guard);
}

// ---- Reading ----

std::optional<LogFile> select_log_file(const fs::directory_entry& entry, chr::year_month_day first_day) {
  const auto name = data_files::path_utf8(entry.path().filename());
  if (!name) return std::nullopt;
  if (*name == kFileStem) return LogFile{std::nullopt, entry.path()};
  if (!name->starts_with(kFileStem) || name->size() <= kFileStem.size() || (*name)[kFileStem.size()] != '.')
    return std::nullopt;
  const auto date = time::parse_date(std::string_view(*name).substr(kFileStem.size() + 1));
  if (!date || *date < first_day) return std::nullopt;
  return LogFile{*date, entry.path()};
}

namespace {

// The first whitespace-separated word of trimmed text.
std::string_view first_word(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const auto c = qv::text::next_scalar(s, pos);
    if (c && qv::text::is_white_space(*c)) return s.substr(0, start);
  }
  return s;
}

// Collects the lines of one file that belong to records at `from` or later.
class LineCollector {
 public:
  LineCollector(time::WallTime from, std::size_t max_lines, std::deque<LogLine>& out)
      : from_(from), max_lines_(max_lines), out_(out) {}

  // A piece of the current line (without its line feed).
  void add(std::string_view bytes) {
    const std::size_t room = kMaxLineBytes - line_.size();
    line_.append(bytes.substr(0, room));
    if (bytes.size() > room && bytes.substr(room).find_first_not_of('\r') != std::string_view::npos) longer_ = true;
  }

  // The current line is complete.
  void end_line() {
    std::string_view bytes = line_;
    // Trailing carriage returns go, unless more than kMaxLineBytes remain (then the cut is all there is).
    if (!longer_)
      while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
    LogLine line{qv::text::decode_lossy(bytes), longer_};
    line_.clear();
    longer_ = false;

    const std::string_view trimmed = qv::text::trim(line.text);
    if (trimmed.empty()) return;
    if (const auto t = time::parse_rfc3339(first_word(trimmed))) taken_ = *t >= from_;
    if (!taken_ || max_lines_ == 0) return;
    if (out_.size() == max_lines_) out_.pop_front();
    out_.push_back(std::move(line));
  }

  bool has_partial_line() const { return !line_.empty() || longer_; }

 private:
  time::WallTime from_;
  std::size_t max_lines_;
  std::deque<LogLine>& out_;
  std::string line_;
  bool longer_ = false;  // bytes other than CR were cut off the end
  bool taken_ = false;   // the fate of the previous line of this file
};

// The file's lines into `out`; the system's error text when it is there but cannot be opened.
std::optional<std::string> read_log_file(const fs::path& path, time::WallTime from, std::size_t max_lines,
                                         std::deque<LogLine>& out, const std::function<bool()>& stop) {
  // No more of a file than the lines kept could fill is read: its end, and one byte before it, which tells
  // whether the first line read is whole.
  const std::uint64_t line_room = kMaxLineBytes + 1;
  const std::uint64_t bound = max_lines > (UINT64_MAX - 1) / line_room ? UINT64_MAX : max_lines * line_room + 1;
  auto file = data_files::ReadFile::open_end(path, bound);
  if (!file) {
    // One that went between the listing and now held nothing for the window.
    if (file.error().not_found) return std::nullopt;
    return std::move(file.error().text);
  }
  LineCollector lines(from, max_lines, out);
  std::string buf(kReadBuffer, '\0');
  bool in_first_line = file->starts_inside();  // a part of a line the bound cut: dropped
  for (;;) {
    if (stop && stop()) break;
    const auto n = file->read(buf.data(), buf.size());
    if (!n || *n == 0) break;  // a read error ends the file like its end does
    std::string_view chunk(buf.data(), *n);
    if (in_first_line) {
      const std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) continue;
      chunk.remove_prefix(lf + 1);
      in_first_line = false;
    }
    for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
      lines.add(chunk.substr(0, lf));
      lines.end_line();
      chunk.remove_prefix(lf + 1);
    }
    lines.add(chunk);
  }
  if (lines.has_partial_line()) lines.end_line();
  return std::nullopt;
}

}  // namespace

qv::expected<RecentLines, std::string> recent_lines(const fs::path& folder, time::WallTime from, std::size_t max_lines,
                                                    const std::function<bool()>& stop) {
  const auto entries = data_files::list_folder(folder);
  if (!entries) return qv::unexpected(fmt::format("{}: {}", data_files::path_text(folder), entries.error().text));

  // Entries that the listing cannot deliver are skipped by the listing; the others are looked at by name.
  const auto first_day = time::calendar_date(from);
  std::vector<LogFile> files;
  for (const auto& path : *entries) {
    std::error_code ignored;
    if (auto f = select_log_file(fs::directory_entry(path, ignored), first_day)) files.push_back(std::move(*f));
  }
  std::sort(files.begin(), files.end(),
            [](const LogFile& a, const LogFile& b) { return std::tie(a.date, a.path) < std::tie(b.date, b.path); });

  std::deque<LogLine> out;
  RecentLines recent;
  for (const auto& f : files) {
    // A file that cannot be read would make the log look quieter than it was: it is named.
    if (stop && stop()) break;
    if (auto failed = read_log_file(f.path, from, max_lines, out, stop))
      recent.skipped.push_back({f.path, std::move(*failed)});
  }
  recent.lines.assign(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  return recent;
}

}  // namespace qv::logs
