/*
 * Tests the logging set-up: a pipeline over a folder writes one file per UTC day, adds standard
 * error in console mode and falls back to it when files cannot be opened; a bounded non-blocking
 * writer drops records when full; the reader returns the newest lines in a time window; and the
 * process-wide init runs in death-test children. The Logs fixture gives every test a fresh
 * temporary folder, or, inside a child, the parent's folder through an environment variable. A
 * ManualClock fixes each timestamp, so whole file contents compare byte for byte.
 */
#include "qv-base/logs.h"

#include "qv-base/data_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace qv::logs {
// Failures show the line and whether it was cut.
void PrintTo(const LogLine& line, std::ostream* os) { *os << (line.cut ? "cut " : "") << '"' << line.text << '"'; }
}  // namespace qv::logs

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using qv::log::Filter;
using qv::log::Level;
using qv::time::WallTime;

// Midnight UTC of the civil day plus an offset, cast to WallTime's precision; for 2025-03-05 and
// 23h59min59.5s it gives half a second before the file for 2025-03-06 begins.
WallTime day_at(year_month_day d, nanoseconds in_day = 0ns) {
  return time_point_cast<WallTime::duration>(sys_days{d} + in_day);
}

using qv::log::StringOutput;

// Binary mode keeps carriage returns and line feeds as stored, so expected texts compare byte for
// byte.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file and writes the bytes unchanged; binary mode stops line-feed
// translation on Windows.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Sorted, because directory iteration order is unspecified and the tests compare whole lists.
std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A record stamped by the pipeline's clock, handed straight to it.
void emit(const qv::log::Pipeline& p, Level level, std::string target, std::string message,
          std::vector<qv::log::Field> fields = {}) {
  // The record takes its time from the pipeline's own clock, so a ManualClock decides the
  // timestamp that ends up in the line.
  p.dispatch({p.clock().wall_now(), level, std::move(target), std::move(message), std::move(fields)});
}

// Death-test children run the test again in a new process; they find the parent's folder here.
constexpr const char* kDirVariable = "QV_LOGS_TEST_DIR";

// A null value removes the variable on both platforms; with_children relies on that to clear
// kDirVariable again.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value);
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

class Logs : public testing::Test {
 protected:
  void SetUp() override {
    // A death-test child finds the parent's folder here and uses it without owning it, so its
    // TearDown leaves the folder for the parent to remove and the parent can check what the child
    // wrote.
    if (const auto inherited = qv::log::read_env(kDirVariable); !inherited.text.empty()) {
      dir_ = fs::u8path(inherited.text);
      return;
    }
    std::random_device rd;
    // Two draws of random_device give a folder name unlikely to be shared with another run of the
    // tests at the same time.
    dir_ = fs::temp_directory_path() / ("qv-logs-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    owner_ = true;
  }
  void TearDown() override {
    std::error_code ec;
    // Errors are ignored, so a folder already gone does not fail the test.
    if (owner_) fs::remove_all(dir_, ec);
  }
  // Lets death-test children share this test's folder while `body` runs.
  template <class F>
  void with_children(F body) {
    // The threadsafe style starts the test binary again for each death test, so the child runs
    // SetUp afresh and picks the folder up from kDirVariable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_env(kDirVariable, qv::data_files::path_text(dir_).c_str());
    body();
    // Cleared afterwards so later tests in the parent make their own folders.
    set_env(kDirVariable, nullptr);
  }
  // A Config with only the clock and the error output set; err then collects everything the
  // logging sends to standard error.
  qv::logs::Config config(const qv::time::Clock& clock, qv::log::Output& err) {
    qv::logs::Config c;
    c.clock = &clock;
    c.error_output = &err;
    return c;
  }

  fs::path dir_;
  bool owner_ = false;
};

TEST_F(Logs, FilesRollAtUtcMidnightAndKeepWhatWasThere) {
  const fs::path folder = dir_ / "data" / "logs";  // missing parents are made
  fs::create_directories(folder);
  write_file(folder / "service.log.2025-03-05", "earlier line\n");
  // Half a second before midnight: the first two records fall on 2025-03-05, and one advance of a
  // second moves the clock to 00:00:00.5 on 2025-03-06.
  qv::time::ManualClock clock(day_at(2025y / March / 5, 23h + 59min + 59s + 500ms));
  StringOutput err;
  {
    // Colour is asked for here, yet no escape code reaches the files. The inner scope ends the
    // pipeline before the files are read, so every queued line is on disk.
    auto logging = qv::logs::build(folder, false, Filter::info(), true, config(clock, err));
    ASSERT_FALSE(logging.fallback) << *logging.fallback;
    emit(*logging.pipeline, Level::Info, "quorvanta_service::windows::scm", "before midnight", {{"n", "1"}});
    // Debug is below the info filter and reaches no output.
    emit(*logging.pipeline, Level::Debug, "quorvanta_service::windows::scm", "filtered out");
    clock.advance(1s);
    emit(*logging.pipeline, Level::Warn, "qv_core::controller", "after midnight");
    clock.advance(1s);
    emit(*logging.pipeline, Level::Error, "qv_core::controller", "still the new day");
  }
  // Only the two dated files exist: the earlier file is appended to, not replaced, and the roll
  // creates the new day's file.
  EXPECT_EQ(file_names(folder), (std::vector<std::string>{"service.log.2025-03-05", "service.log.2025-03-06"}));
  // No colour in files, whatever the colour setting.
  EXPECT_EQ(read_all(folder / "service.log.2025-03-05"),
            "earlier line\n"
            "2025-03-05T23:59:59.500000Z  INFO quorvanta_service::windows::scm: before midnight n=1\n");
  // Levels are right-aligned in five columns, so INFO and WARN carry an extra leading space that
  // ERROR does not.
  EXPECT_EQ(read_all(folder / "service.log.2025-03-06"),
            "2025-03-06T00:00:00.500000Z  WARN qv_core::controller: after midnight\n"
            "2025-03-06T00:00:01.500000Z ERROR qv_core::controller: still the new day\n");
  // Nothing went to standard error: the files opened and console mode is off.
  EXPECT_EQ(err.text(), "");
}

TEST_F(Logs, ConsoleModeAddsStandardError) {
  struct Case {
    bool console, colour;
    bool err_has_line, err_coloured;
  };
  // Each case is {console, colour, err_has_line, err_coloured}: without console mode standard
  // error stays empty whatever the colour; with it, colour adds escape codes and no colour gives
  // the file's line exactly.
  const Case cases[] = {{false, true, false, false}, {true, true, true, true}, {true, false, true, false}};
  qv::time::ManualClock clock(day_at(2025y / March / 5, 12h));
  const std::string line = "2025-03-05T12:00:00.000000Z DEBUG t: shown\n";
  for (const auto& c : cases) {
    // The folder name comes from the two flags, e.g. "truefalse", so each case writes into a
    // folder of its own.
    const fs::path folder = dir_ / fmt::format("{}{}", c.console, c.colour);
    StringOutput err;
    {
      // A debug filter lets the Debug record through and holds back the Trace one, in both
      // outputs.
      auto logging = qv::logs::build(folder, c.console, *Filter::parse("debug"), c.colour, config(clock, err));
      emit(*logging.pipeline, Level::Debug, "t", "shown");
      emit(*logging.pipeline, Level::Trace, "t", "hidden");
    }
    EXPECT_EQ(read_all(folder / "service.log.2025-03-05"), line);
    const std::string e = err.text();
    EXPECT_EQ(e.find("shown") != std::string::npos, c.err_has_line);
    // An escape byte in the text is how coloured output shows.
    EXPECT_EQ(e.find('\x1b') != std::string::npos, c.err_coloured);
    if (c.err_has_line && !c.err_coloured) {
      EXPECT_EQ(e, line);
    }
  }
}

TEST_F(Logs, FallsBackToStandardErrorWhenFilesCannotBeOpened) {
  // A plain file stands where a folder has to be made, so creating "blocker/logs" fails before any
  // log file is tried.
  write_file(dir_ / "blocker", "a file where the folder should be");
  fs::create_directories(dir_ / "taken" / "service.log.2025-03-05");  // today's file name is a folder
  qv::time::ManualClock clock(day_at(2025y / March / 5, 12h));
  struct Case {
    fs::path folder;
    const char* reason_start;
  };
  // The blocker case has an empty prefix, so any non-empty reason passes; the taken case must
  // begin with the file-creation message.
  const Case cases[] = {{dir_ / "blocker" / "logs", ""}, {dir_ / "taken", "failed to create log file: "}};
  for (const auto& c : cases) {
    for (const bool console : {false, true}) {  // the console flag makes no difference
      StringOutput err;
      {
        auto logging = qv::logs::build(c.folder, console, Filter::info(), false, config(clock, err));
        ASSERT_TRUE(logging.fallback);
        EXPECT_TRUE(logging.fallback->starts_with(c.reason_start)) << *logging.fallback;
        // Longer than the prefix, so the reason carries a cause after it.
        EXPECT_GT(logging.fallback->size(), std::string_view(c.reason_start).size());
        emit(*logging.pipeline, Level::Info, "t", "to standard error");
      }
      // With no file to write, the record still reaches standard error, in the file's format and
      // without colour since colour is off.
      EXPECT_EQ(err.text(), "2025-03-05T12:00:00.000000Z  INFO t: to standard error\n");
    }
  }
  // A failed build creates nothing under the blocker and leaves the folder in the way untouched.
  EXPECT_FALSE(fs::exists(dir_ / "blocker" / "logs"));
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "service.log.2025-03-05"));
}

// A destination that holds the writer thread inside its first write until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // entered is set when the writer thread reaches write, released lets it continue, and finished
  // is set when the destination is destroyed, which the tests read as the writer thread having let
  // it go.
  bool entered = false, released = false, finished = false;
  std::vector<std::string> written;
};

class GatedDestination final : public qv::logs::Destination {
 public:
  // The Gate is shared with the test, so it outlives the destination and can still be read after
  // the writer thread destroys it.
  explicit GatedDestination(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~GatedDestination() override {
    const std::lock_guard lock(gate_->mu);
    gate_->finished = true;
    gate_->cv.notify_all();
  }
  // Signals entry, then waits for release under the same mutex; lines are recorded only after
  // release, so written holds just what the destination was handed.
  void write(const qv::logs::Batch& lines) override {
    std::unique_lock lock(gate_->mu);
    gate_->entered = true;
    gate_->cv.notify_all();
    gate_->cv.wait(lock, [&] { return gate_->released; });
    for (const auto& l : lines) gate_->written.push_back(l.text);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

qv::log::Record record(std::string message) {
  // Every record carries the same time, level and target, so the tests compare only the messages.
  return {day_at(2025y / March / 5), Level::Info, "t", std::move(message), {}};
}

TEST_F(Logs, FullQueueDropsNewRecordsWithoutBlocking) {
  auto gate = std::make_shared<Gate>();
  // Room for four queued records, as the outcome shows: with m0 held inside write, m1 to m4 fill
  // the queue and m5 to m10 are dropped instead of blocking the caller.
  auto writer = qv::logs::non_blocking(std::make_unique<GatedDestination>(gate), false, 4, 5s);
  writer.sink->write(record("m0"));
  {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->entered; });  // m0 is out of the queue, the writer is stuck
  }
  for (int i = 1; i <= 10; ++i) writer.sink->write(record(fmt::format("m{}", i)));  // returns at once
  {
    const std::lock_guard lock(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  }
  // Replacing the guard waits, up to the five seconds given, for the queue to drain before
  // returning.
  writer.guard = {};  // drains
  std::vector<std::string> messages;
  // Strips everything up to the first ": " after the target, leaving the message and its line
  // feed.
  for (const auto& l : gate->written) messages.push_back(l.substr(l.find(": ") + 2));
  EXPECT_EQ(messages, (std::vector<std::string>{"m0\n", "m1\n", "m2\n", "m3\n", "m4\n"}));
  // The guard is gone, so the sink accepts the record but nothing writes it.
  writer.sink->write(record("after the guard"));  // lost, harmlessly
  EXPECT_EQ(gate->written.size(), 5u);
}

TEST_F(Logs, DroppingTheGuardGivesUpOnAStuckWriter) {
  auto gate = std::make_shared<Gate>();
  // A drain wait of 50ms, so dropping the guard gives up quickly while the writer is still held.
  auto writer = qv::logs::non_blocking(std::make_unique<GatedDestination>(gate), false, 16, 50ms);
  writer.sink->write(record("m0"));
  writer.guard = {};  // returns after the drain wait although the writer is stuck
  {
    std::unique_lock lock(gate->mu);
    // The writer thread still holds the destination; it is destroyed only after the thread leaves
    // write.
    EXPECT_FALSE(gate->finished);
    gate->released = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->finished; });  // the thread finishes on its own
  }
  // The held record is written once released; nothing else was queued.
  EXPECT_EQ(gate->written.size(), 1u);
}

// ---- Reader ----

TEST_F(Logs, SelectsLogFiles) {
  // Dated files before this day are not selected; the undated current file is selected with no
  // date.
  const year_month_day first = 2025y / March / 5;
  struct Case {
    const char* name;
    bool selected;
    std::optional<year_month_day> date;
  };
  // Rejected names cover a date before first, a date that does not exist, a non-date suffix, an
  // empty suffix, a longer stem, a different case, an extra extension and another stem.
  const Case cases[] = {
      {"service.log", true, std::nullopt},
      {"service.log.2025-03-05", true, 2025y / March / 5},
      {"service.log.2026-01-01", true, 2026y / January / 1},
      {"service.log.2025-03-04", false, {}},
      {"service.log.2025-02-30", false, {}},
      {"service.log.old", false, {}},
      {"service.log.", false, {}},
      {"service.logs", false, {}},
      {"Service.log", false, {}},
      {"service.log.2025-03-05.gz", false, {}},
      {"other.log.2025-03-05", false, {}},
  };
  for (const auto& c : cases) {
    write_file(dir_ / c.name, "");
    const auto got = qv::logs::select_log_file(fs::directory_entry(dir_ / c.name), first);
    ASSERT_EQ(got.has_value(), c.selected) << c.name;
    if (got) {
      EXPECT_EQ(got->date, c.date) << c.name;
      EXPECT_EQ(got->path, dir_ / c.name);
    }
  }
}

// An entry that the listing cannot deliver is passed over; the listing goes on behind it. Only a listing
// that keeps failing in one place ends, after a fixed number of failures in a row.
TEST_F(Logs, FolderListingSkipsEntriesItCannotDeliver) {
  using qv::data_files::ListStep;
  using K = ListStep::Kind;
  // A fake listing source: it hands out the given steps, then either ends with a default ListStep
  // or fails on every call after that.
  const auto listing = [](std::vector<ListStep> steps, bool fail_for_ever = false) {
    std::size_t i = 0;
    return qv::data_files::collect_listing("f", [&]() -> ListStep {
      if (i < steps.size()) return steps[i++];
      return fail_for_ever ? ListStep{K::Failed, {}} : ListStep{};
    });
  };
  const std::vector<fs::path> a_and_b = {fs::path("f") / "a", fs::path("f") / "b"};
  // "." and ".." are dropped and the two failed steps between a and b are passed over.
  EXPECT_EQ(
      listing({{K::Entry, "."}, {K::Entry, "a"}, {K::Failed, {}}, {K::Failed, {}}, {K::Entry, ".."}, {K::Entry, "b"}}),
      a_and_b);
  // A source that fails for ever still yields a and b before the run of failures ends the listing.
  EXPECT_EQ(listing({{K::Entry, "a"}, {K::Failed, {}}, {K::Entry, "b"}}, true), a_and_b);

  // The system's listing: every entry, "." and ".." left out; an error for a folder that is not there.
  fs::create_directories(dir_ / "listed" / "sub");
  write_file(dir_ / "listed" / "service.log", "x");
  auto listed = qv::data_files::list_folder(dir_ / "listed");
  ASSERT_TRUE(listed.has_value());
  // Sorted because the system gives entries in no fixed order; subfolders are listed too.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<fs::path>{dir_ / "listed" / "service.log", dir_ / "listed" / "sub"}));
  EXPECT_FALSE(qv::data_files::list_folder(dir_ / "missing"));
}

// A `replaced` aside is named no earlier than one of its name that stands there already: the names sort in
// the order they were made, also after the clock was set back, and stay of the form find_asides reads; past
// the last time a name can say there is no name. Other words keep the clock's time, whatever stands beside.
TEST_F(Logs, AnAsideIsNamedAfterTheNewestThere) {
  // Formats a time as the 16-character UTC stamp carried in aside names, e.g. 20250305T120000Z for
  // noon that day; the fixed width makes string order match time order.
  const auto stamp = [](sys_seconds t) {
    const auto day = floor<days>(t);
    const year_month_day d{day};
    const hh_mm_ss hms{t - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return std::string(text);
  };
  // A year past the current time, standing for a name written while a clock ran fast.
  const sys_seconds ahead = floor<seconds>(system_clock::now()) + days(365);
  struct Case {
    const char* what;
    std::vector<std::string> there;  // names planted in the folder
    std::string time;                // the new name's; empty: the clock's; "-": no name
    std::string_view word = qv::data_files::kReplacedWord;
  };
  // With nothing or only older names there, the clock's time is used; a fast-clock name forces one
  // second after it; names of another word or another file are ignored; the untrusted word keeps
  // the clock's time whatever stands there; a name with month 13 names no time and is ignored; a
  // name at 9999-12-31T23:59:59Z leaves no later time, so no name.
  const std::vector<Case> cases = {
      {"nothing there", {}, ""},
      {"an older one", {"settings.json.replaced-20200101T000000Z-00112233445566ff"}, ""},
      {"one a clock a year fast named",
       {"settings.json.replaced-20200101T000000Z-00112233445566ff",
        "settings.json.replaced-" + stamp(ahead) + "-0011223344556600"},
       stamp(ahead + 1s)},
      {"of another word, of another name",
       {"settings.json.untrusted-" + stamp(ahead) + "-00112233445566ff",
        "settings.json.tmp.replaced-" + stamp(ahead) + "-00112233445566ff"},
       ""},
      {"a word whose order nobody reads",
       {"settings.json.untrusted-" + stamp(ahead) + "-00112233445566ff"},
       "",
       qv::data_files::kUntrustedWord},
      {"naming no time", {"settings.json.replaced-99991340T000000Z-00112233445566ff"}, ""},
      {"the last time the name can say", {"settings.json.replaced-99991231T235959Z-00112233445566ff"}, "-"},
  };
  const fs::path folder = dir_ / "asides";
  const fs::path path = folder / "settings.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const std::string& name : c.there) {
      write_file(folder / name, "{}");
      fs::last_write_time(folder / name, fs::file_time_type::clock::now() - 10min);
    }
    // Stamps taken just before and after the call bracket the clock's time without a race on the
    // second.
    const std::string before = stamp(floor<seconds>(system_clock::now()));
    const auto name = qv::data_files::aside_name(path, c.word);
    const std::string after = stamp(floor<seconds>(system_clock::now()));
    if (c.time == "-") {
      EXPECT_FALSE(name.has_value());
      continue;
    }
    ASSERT_TRUE(name.has_value()) << name.error().text;
    const std::string text = name->string();
    ASSERT_EQ(qv::data_files::aside_of(text), std::optional<std::string_view>("settings.json"));
    // The name ends in the stamp, a hyphen and 16 hex digits, 33 characters in all, so the stamp
    // starts 33 from the end.
    const std::string time = text.substr(text.size() - 33, 16);
    if (c.time.empty()) {
      // Fixed-width stamps compare as strings in time order.
      EXPECT_TRUE(time >= before && time <= after) << time;
    } else {
      EXPECT_EQ(time, c.time);
    }
    if (c.word != qv::data_files::kReplacedWord) continue;  // no order to keep
    // The new aside is created so find_asides can be checked to put it first, ahead of every
    // planted name.
    write_file(folder / *name, "{}");
    const auto found = qv::data_files::find_asides(path, c.word);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), folder / *name);
  }
}

TEST_F(Logs, RecentLines) {
  // The prefix is 30 bytes and 8,161 x's follow, so the two-byte é occupies the 8,192nd and
  // 8,193rd bytes; the cut keeps only its first byte, which the reader shows as U+FFFD, and the
  // whole line is 10,000 bytes.
  const std::string long_line = "2025-03-06T01:00:00Z  INFO t: " + std::string(8192 - 31, 'x') + "\xC3\xA9" +
                                std::string(10'000 - 8192 - 1, 'y');  // é split by the cut at 8,192 bytes
  std::string many;
  std::vector<qv::logs::LogLine> last_2000;
  // 3,000 records one second apart from 02:00:00; only records 1,000 to 2,999 are expected back
  // when 2,000 are asked for.
  for (int i = 0; i < 3000; ++i) {
    const std::string l = fmt::format("2025-03-06T02:{:02}:{:02}.000000Z  INFO t: line {}", i / 60, i % 60, i);
    many += l + "\n";
    if (i >= 1000) last_2000.push_back({l});
  }
  // The window starts at 23:30 UTC on 2025-03-05.
  const WallTime from = day_at(2025y / March / 5, 23h + 30min);
  using Files = std::map<std::string, std::string>;
  using Lines = std::vector<qv::logs::LogLine>;
  struct Case {
    const char* what;
    Files files;
    WallTime from;
    std::size_t max_lines;
    Lines want;
  };
  // The undated file comes first; the file dated before the window's day is skipped though its
  // record is late; a record before 23:30 goes with its continuation; CRLF endings lose the CR and
  // blank lines vanish; +01:00 makes 00:29:59 a time before the window; lines ahead of a file's
  // first record are dropped; a last line without a line feed is kept.
  const Files window = {
      {"service.log", "2025-03-06T00:00:00Z  INFO t: undated file first\n"},
      {"service.log.2025-03-04", "2025-03-07T00:00:00Z  INFO t: in a file older than the window\n"},
      {"service.log.2025-03-05",
       "2025-03-05T23:29:59.999999Z  INFO t: before the window\n"
       "  its continuation\n"
       "2025-03-05T23:30:00.000000Z  WARN t: two-line message\r\n"
       "second line\r\n"
       "\n"
       "   \t \r\n"  // blank lines are skipped and change nothing
       "third line\n"
       "2025-03-06T00:29:59+01:00  INFO t: offset before the window\n"
       "2025-03-05T23:45:00-00:00 ERROR t: taken\n"},
      {"service.log.2025-03-06",
       "no timestamp at the start of a file\n"
       "2025-03-06T00:00:01.000000Z  INFO t: new day\n"
       "partial record without line feed"},
      {"service.log.old", "2025-03-06T00:00:00Z  INFO t: not a log file name\n"},
      {"service.log.2025-02-30", "2025-03-06T00:00:00Z  INFO t: no such date\n"},
  };
  const Lines window_lines = {
      {"2025-03-06T00:00:00Z  INFO t: undated file first"},
      {"2025-03-05T23:30:00.000000Z  WARN t: two-line message"},
      {"second line"},
      {"third line"},
      {"2025-03-05T23:45:00-00:00 ERROR t: taken"},
      {"2025-03-06T00:00:01.000000Z  INFO t: new day"},
      {"partial record without line feed"},
  };
  // Two lines can fill 2 * 8,193 bytes: of a longer file no more than its last 16,387 bytes are read, and
  // the line that limit falls in is dropped, even where its rest looks like a record.
  const std::string last = "2025-03-06T00:00:01Z  INFO t: last\n";
  // The 38-byte record head plus its p's makes inside 2 * 8,193 - 35 bytes; with its line feed and
  // the 35-byte last it fills exactly the 16,387 bytes read, so the read begins at inside, which
  // is the tail of the long line and is dropped.
  const std::string inside = "2025-03-06T00:00:00Z  INFO t: a piece " + std::string(2 * 8193 - 38 - last.size(), 'p');
  const std::string beyond = "2025-03-06T00:00:00Z  INFO t: long " + std::string(20'000, 'q') + inside + "\n" + last;
  const Case cases[] = {
      {"window, file selection and order", window, from, 2000, window_lines},
      {"a file beyond what the lines asked for can fill",
       {{"service.log.2025-03-06", beyond}},
       from,
       2,
       {{"2025-03-06T00:00:01Z  INFO t: last"}}},
      {"at most max_lines, the newest", window, from, 2, Lines(window_lines.end() - 2, window_lines.end())},
      {"max_lines 0", window, from, 0, {}},
      {"no matching files", {{"service.log.2025-03-01", "2025-03-06T00:00:00Z  INFO t: x\n"}}, from, 10, {}},
      {"empty folder", {}, from, 10, {}},
      {"3000 lines, 2000 asked", {{"service.log.2025-03-06", many}}, from, 2000, last_2000},
      {"long line cut at 8,192 bytes",
       {{"service.log.2025-03-06", long_line + "\n" + "next line\n"}},
       from,
       10,
       {{long_line.substr(0, 8191) + "\xEF\xBF\xBD", true}, {"next line"}}},
      {"invalid UTF-8 becomes U+FFFD",
       {{"service.log.2025-03-06", "2025-03-06T00:00:00Z  INFO t: bad \xFF byte\n"}},
       from,
       10,
       {{"2025-03-06T00:00:00Z  INFO t: bad \xEF\xBF\xBD byte"}}},
      {"carriage returns in the cut stay",
       {{"service.log.2025-03-06", "2025-03-06T00:00:00Z " + std::string(8192 - 22, 'a') + "\rb\n"}},
       from,
       10,
       {{"2025-03-06T00:00:00Z " + std::string(8192 - 22, 'a') + "\r", true}}},
      {"a line of exactly 8,192 bytes is whole",
       {{"service.log.2025-03-06", "2025-03-06T00:00:00Z " + std::string(8192 - 21, 'a') + "\r\r\n"}},
       from,
       10,
       {{"2025-03-06T00:00:00Z " + std::string(8192 - 21, 'a')}}},
  };
  // Each case gets a numbered folder of its own, so the files of one case never reach another.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = dir_ / std::to_string(n++);
    fs::create_directories(folder);
    for (const auto& [name, content] : c.files) write_file(folder / name, content);
    const auto got = qv::logs::recent_lines(folder, c.from, c.max_lines);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->lines, c.want) << c.what;
    // No case holds a selected file that cannot be opened, so nothing is reported skipped.
    EXPECT_TRUE(got->skipped.empty()) << c.what;
  }

  const auto missing = qv::logs::recent_lines(dir_ / "missing", from, 10);
  ASSERT_FALSE(missing);
  // The error for a missing folder starts with its path and ": " and gives a reason after it.
  const std::string prefix = (dir_ / "missing").string() + ": ";
  EXPECT_TRUE(missing.error().starts_with(prefix)) << missing.error();
  EXPECT_GT(missing.error().size(), prefix.size());

  // A selected file that cannot be opened is named rather than pass for an empty file; the others are read.
  const fs::path unopenable = dir_ / "unopenable";
  // A folder carrying a dated log file's name is selected but cannot be opened as a file.
  fs::create_directories(unopenable / "service.log.2025-03-06");
  write_file(unopenable / "service.log", "2025-03-06T00:00:00Z  INFO t: one\n");
  write_file(unopenable / "service.log.2025-03-07", "2025-03-07T00:00:00Z  INFO t: two\n");
  const auto partial = qv::logs::recent_lines(unopenable, from, 10);
  ASSERT_TRUE(partial) << partial.error();
  // The undated file's line comes first, then the 2025-03-07 file's; the unreadable one
  // contributes nothing.
  EXPECT_EQ(partial->lines, (Lines{{"2025-03-06T00:00:00Z  INFO t: one"}, {"2025-03-07T00:00:00Z  INFO t: two"}}));
  ASSERT_EQ(partial->skipped.size(), 1u);
  EXPECT_EQ(partial->skipped[0].path, unopenable / "service.log.2025-03-06");
  EXPECT_FALSE(partial->skipped[0].why.empty());
}

// A write cut short (by a full disk) leaves a piece of a line at the end of the file the writer holds; the
// next lines start a line of their own, and so do the first ones written to a file that a killed run left
// so. A whole write leaves nothing to mend.
TEST_F(Logs, AWriteCutShortCostsNoLaterLine) {
  const WallTime now = day_at(2025y / March / 5, 12h);
  const fs::path file = dir_ / "service.log.2025-03-05";
  // A line without its line feed, as a run killed mid-write leaves it.
  const std::string killed = "2025-03-05T11:00:00.000000Z  INFO t: from a run that was ki";
  write_file(file, killed);
  StringOutput err;
  // The final content shows that the piece the killed run left is ended with a line feed before
  // line one is written.
  auto daily = qv::logs::open_daily_files(dir_, now, err);
  ASSERT_TRUE(daily) << daily.error();
  const std::string one = "2025-03-05T12:00:00.000000Z  INFO t: one\n";
  const std::string two = "2025-03-05T12:00:01.000000Z  INFO t: two\n";
  const std::string three = "2025-03-05T12:00:02.000000Z  INFO t: three\n";
  const std::string four = "2025-03-05T12:00:03.000000Z  INFO t: four\n";
  const auto write = [&](const std::string& line) { (*daily)->write({{line, floor<days>(now)}}); };
  write(one);
  // From here every Append step fails as a full disk; the expected file shows line two cut to its
  // first half.
  qv::data_files::set_step_fault([](qv::data_files::Step step, const fs::path&) {
#ifdef _WIN32
    return step == qv::data_files::Step::Append ? ERROR_DISK_FULL : 0;
#else
    return step == qv::data_files::Step::Append ? ENOSPC : 0;
#endif
  });
  write(two);
  // With the fault cleared, line three begins after a line feed that ends the piece of line two;
  // line four needs no mending.
  qv::data_files::set_step_fault({});
  write(three);
  write(four);
  // Resetting the holder closes the daily files before the content is read back.
  daily->reset();
  EXPECT_EQ(read_all(file), killed + "\n" + one + two.substr(0, two.size() / 2) + "\n" + three + four);
  // The failed write is reported on the error output, naming the file.
  EXPECT_NE(err.text().find("log writer: can't write service.log.2025-03-05: "), std::string::npos) << err.text();
}

// A log file of many GiB (a sparse one, a few KB on disk) costs no more to read than a full one.
TEST_F(Logs, AHugeFileIsReadFromItsEnd) {
  const fs::path file = dir_ / "service.log.2025-03-06";
  write_file(file, "");
  // Extends the file to 5 GiB of zero bytes; where the file system supports sparse files this
  // takes little disk space.
  fs::resize_file(file, std::uintmax_t{5} << 30);
  std::ofstream(file, std::ios::app | std::ios::binary) << "\n2025-03-06T00:00:00Z  INFO t: at the end\n";
  // Only the record after the final line feed falls in the window; the zero-filled rest is never
  // wanted.
  const auto got = qv::logs::recent_lines(dir_, day_at(2025y / March / 6), 2000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->lines, (std::vector<qv::logs::LogLine>{{"2025-03-06T00:00:00Z  INFO t: at the end"}}));
}

TEST_F(Logs, ReaderSeesTodaysFileWhileTheWriterHoldsIt) {
  qv::time::ManualClock clock(day_at(2025y / March / 5, 12h));
  StringOutput err;
  // The writer thread holds today's file open for appending while the reader opens it too.
  auto logging = qv::logs::build(dir_, false, Filter::info(), false, config(clock, err));
  ASSERT_FALSE(logging.fallback);
  emit(*logging.pipeline, Level::Info, "t", "one");
  emit(*logging.pipeline, Level::Info, "t", "two");
  const std::vector<qv::logs::LogLine> want = {{"2025-03-05T12:00:00.000000Z  INFO t: one"},
                                               {"2025-03-05T12:00:00.000000Z  INFO t: two"}};
  std::vector<qv::logs::LogLine> got;
  // Records reach the file on the writer thread, so the test polls for up to about five seconds
  // until both lines show.
  for (int i = 0; i < 500 && got != want; ++i) {
    const auto lines = qv::logs::recent_lines(dir_, day_at(2025y / March / 5), 10);
    ASSERT_TRUE(lines) << lines.error();
    got = lines->lines;
    if (got != want) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, want);
  emit(*logging.pipeline, Level::Info, "t", "three");  // the writer goes on after the reader
  // Dropping the guard drains the queue, so the third line is on disk when the file is read again.
  logging.guard = {};
  EXPECT_EQ(qv::logs::recent_lines(dir_, day_at(2025y / March / 5), 10)->lines.size(), 3u);
}

// ---- The process-wide set-up, each in a child process ----

TEST_F(Logs, InitFallsBackWithAWarningFirst) {
  // An empty file named blocker makes the logs folder impossible to create.
  write_file(dir_ / "blocker", "");
  const fs::path folder = dir_ / "blocker" / "logs";
  with_children([&] {
    // In the child, QUORVANTA_LOG is cleared and NO_COLOR set so output is plain; the child exits
    // 0 only if the first line of err, after its 27-byte timestamp, is the warning naming the
    // folder and the next line, 28 bytes past the first line feed, is the INFO record. The parent
    // also matches "not logging to" in the child's standard error.
    EXPECT_EXIT(
        {
          set_env("QUORVANTA_LOG", nullptr);
          set_env("NO_COLOR", "1");
          StringOutput err;
          qv::logs::Config c;
          c.error_output = &err;
          auto guard = qv::logs::init(folder, false, c);
          QV_INFO("t", "next");
          guard = {};
          const std::string text = err.text();
          std::fputs(text.c_str(), stderr);
          // Timestamps are 27 bytes, then the level in six.
          const std::string warn =
              "  WARN quorvanta_service::windows::logs: not logging to " + qv::data_files::path_text(folder) + ": ";
          const std::size_t nl = text.find('\n');
          std::exit(text.substr(27, warn.size()) == warn && text.find("  INFO t: next\n", nl) == nl + 28 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "not logging to");
  });
  // The failed init created no folder.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Logs, InitReadsTheEnvironmentAndWritesTheConsole) {
  const fs::path folder = dir_ / "logs";
  with_children([&] {
    // The filter warn,qv_core=debug shows the qv_core::mux debug record and hides the qv_ipc info
    // one; console mode sends the line to standard error, which must hold exactly that one line.
    EXPECT_EXIT(
        {
          set_env("QUORVANTA_LOG", "warn,qv_core=debug");
          set_env("NO_COLOR", "1");
          auto guard = qv::logs::init(folder, true);
          QV_DEBUG("qv_core::mux", "shown {}", 1);
          QV_INFO("qv_ipc", "hidden");
          guard = {};
          std::exit(0);
        },
        testing::ExitedWithCode(0), "^....-..-..T..:..:..\\.......Z DEBUG qv_core::mux: shown 1\n$");
  });
  // A default WallTime puts every record in the window, so this reads all the file holds: the one
  // line the child wrote.
  const auto lines = qv::logs::recent_lines(folder, WallTime{}, 10);
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->lines.size(), 1u);
  EXPECT_TRUE(lines->lines.front().text.ends_with("Z DEBUG qv_core::mux: shown 1"));
}

TEST_F(Logs, InitTwiceEndsTheProcess) {
  with_children([&] {
    // A second init in the same process ends it with this message.
    EXPECT_DEATH(
        {
          auto first = qv::logs::init(dir_ / "logs", false);
          auto second = qv::logs::init(dir_ / "logs", false);
        },
        "failed to set global default subscriber");
  });
}

}  // namespace
