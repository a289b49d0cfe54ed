#include "qv-controller/history.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "qv-base/data_files.h"
#include "qv-base/log.h"
#include "qv-ipc/line.h"
#include "testing/support/file_faults.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using qv::history::HistoryStore;
using qv::ipc::EventKind;
using qv::ipc::HealthEvent;
using qv::ipc::IssueCause;
using qv::ipc::IssuePhase;
using qv::time::TimeZone;
using qv::time::WallTime;

// Central European time: the day files follow its local dates, which change at 23:00 or 22:00 UTC.
const TimeZone kZone = TimeZone::from_posix_rule("CET-1CEST,M3.5.0,M10.5.0/3").value();

WallTime utc(const char* rfc3339) { return qv::time::parse_rfc3339(rfc3339).value(); }
year_month_day date(const char* s) { return qv::time::parse_date(s).value(); }

HealthEvent event(WallTime t, EventKind kind, std::optional<IssueCause> cause = std::nullopt,
                  std::optional<IssuePhase> phase = std::nullopt, std::optional<std::int64_t> duration = std::nullopt) {
  HealthEvent e;
  e.t = t;
  e.kind = kind;
  e.cause = cause;
  e.phase = phase;
  e.duration = duration;
  return e;
}

HealthEvent issue(const char* t, IssueCause cause, IssuePhase phase) {
  return event(utc(t), EventKind::Issue, cause, phase);
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("qv-history-test-" + std::to_string(rd()) + std::to_string(rd()));
    store_ = HistoryStore{root_ / "data" / "health", kZone};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path file(const char* day) const { return qv::history::day_path(store_.dir, date(day)); }
  void write(const char* day, std::string_view text) const {
    fs::create_directories(store_.dir);
    std::ofstream(file(day), std::ios::binary) << text;
  }
  std::string read(const char* day) const {
    std::ifstream in(file(day), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void record(const std::vector<HealthEvent>& events) const {
    for (const auto& e : events) ASSERT_TRUE(qv::history::append(store_, e));
  }

  fs::path root_;
  HistoryStore store_;
};

TEST_F(History, AppendGoesToTheFileOfTheLocalDate) {
  ASSERT_FALSE(fs::exists(store_.dir.parent_path()));
  // 23:59:59.9 and 00:00:00 local time (summer, UTC+2).
  ASSERT_TRUE(qv::history::append(store_, event(utc("2025-06-30T21:59:59.9Z"), EventKind::ServiceStarted)));
  ASSERT_TRUE(qv::history::append(store_, event(utc("2025-06-30T22:00:00Z"), EventKind::UsbAttached)));
  ASSERT_TRUE(qv::history::append(store_, event(utc("2025-06-30T23:00:00Z"), EventKind::UsbDetached)));
  EXPECT_EQ(file("2025-06-30").filename().string(), "2025-06-30.jsonl");
  EXPECT_EQ(read("2025-06-30"), "{\"t\":\"2025-06-30T21:59:59.9Z\",\"kind\":\"serviceStarted\"}\n");
  EXPECT_EQ(read("2025-07-01"),
            "{\"t\":\"2025-06-30T22:00:00Z\",\"kind\":\"usbAttached\"}\n"
            "{\"t\":\"2025-06-30T23:00:00Z\",\"kind\":\"usbDetached\"}\n");

  // The folder is made again when it has gone.
  fs::remove_all(store_.dir);
  ASSERT_TRUE(qv::history::append(store_, event(utc("2025-06-30T22:00:00Z"), EventKind::UsbAttached)));
  EXPECT_EQ(qv::history::parse_lines(read("2025-07-01")).size(), 1u);

  // Not in the service's own data folder, whose folders are made only at start: a health folder that has
  // gone is the append's error, and nothing is made.
  qv::data_files::set_write_root(store_.dir.parent_path(), "t");
  fs::remove_all(store_.dir);
  const auto gone = qv::history::append(store_, event(utc("2025-06-30T22:00:00Z"), EventKind::UsbAttached));
  qv::data_files::set_write_root(root_ / "no-such-root", "t");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text.find("is gone"), std::string::npos) << gone.error().text;
  EXPECT_FALSE(fs::exists(store_.dir));
}

TEST_F(History, AppendReportsAFolderThatCannotBeMade) {
  fs::create_directories(store_.dir.parent_path());
  std::ofstream(store_.dir) << "a file where the folder belongs";
  const auto r = qv::history::append(store_, event(utc("2025-06-30T12:00:00Z"), EventKind::ServiceStarted));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
}

TEST_F(History, PruneKeepsSevenLocalDaysAndOtherFiles) {
  for (const char* name : {"2025-02-28.jsonl", "2025-03-01.jsonl", "2025-03-07.jsonl", "2024-12-31.jsonl", "notes.txt",
                           "2025-13-01.jsonl", "2025-02-01.jsonl.old"}) {
    fs::create_directories(store_.dir);
    std::ofstream(store_.dir / name) << "x";
  }
  // Old day names that are not plain files: a folder and a link to a file elsewhere. Both are left, and
  // so is what the link leads to.
  fs::create_directories(store_.dir / "2025-02-20.jsonl");
  std::ofstream(root_ / "precious.jsonl") << "keep";
  std::error_code ec;
  fs::create_symlink(root_ / "precious.jsonl", store_.dir / "2025-02-21.jsonl", ec);
  const bool linked = !ec;
  // Days kept aside (over their bound; a folder in the way, with a link out of it) go with their day, the
  // link's target left as it is; names that only look like them stay.
  const std::string aside = ".untrusted-20250301T101010Z-0123456789abcdef";
  std::ofstream(store_.dir / ("2025-02-28.jsonl" + aside)) << "x";
  fs::create_directories(store_.dir / ("2025-02-27.jsonl" + aside) / "inner");
  std::ofstream(store_.dir / ("2025-02-27.jsonl" + aside) / "inner" / "f") << "x";
  fs::create_symlink(root_, store_.dir / ("2025-02-27.jsonl" + aside) / "inner" / "out", ec);
  fs::create_directory_symlink(root_, store_.dir / ("2025-02-27.jsonl" + aside) / "out", ec);
  for (const std::string& name : std::vector<std::string>{
           "2025-03-01.jsonl" + aside, "2025-02-26.jsonl.untrusted-20250301T1010Z-0123456789abcdef",
           "2025-02-26.jsonl.untrusted-20250301T101010Z-0123456789abcde"}) {
    std::ofstream(store_.dir / name) << "x";
  }
  // 00:30 on March 7 local time, still March 6 in UTC.
  qv::history::prune(store_, utc("2025-03-06T23:30:00Z"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(store_.dir)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{"2025-02-01.jsonl.old",
                                "2025-02-20.jsonl",
                                "2025-02-26.jsonl.untrusted-20250301T101010Z-0123456789abcde",
                                "2025-02-26.jsonl.untrusted-20250301T1010Z-0123456789abcdef",
                                "2025-03-01.jsonl",
                                "2025-03-01.jsonl" + aside,
                                "2025-03-07.jsonl",
                                "2025-13-01.jsonl",
                                "notes.txt"};
  if (linked) want.insert(want.begin() + 2, "2025-02-21.jsonl");
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(root_ / "precious.jsonl"));
  EXPECT_TRUE(fs::exists(store_.dir.parent_path()));

  // No folder: nothing happens, nothing is created.
  fs::remove_all(store_.dir);
  qv::history::prune(store_, utc("2025-03-06T23:30:00Z"));
  EXPECT_FALSE(fs::exists(store_.dir));
}

// An append cut short leaves a piece of a line at the end of the day file. The next append ends it with a
// line feed of its own, so the piece is skipped and the events after it read back: after a full disk, a
// write cut short (the step that Windows tests can make fail), and a piece a killed run left behind. A
// program that holds the file sharing writes alone (Windows) keeps no append out; the end can't be looked
// at then, and the append starts a line of its own whatever was there.
TEST_F(History, AnAppendCutShortCostsNoLaterEvent) {
  const auto at = [](int s) {
    return event(utc("2025-03-07T10:00:00Z") + seconds{s}, EventKind::UsbAttached, std::nullopt, std::nullopt, s);
  };
  const auto line = [](const HealthEvent& e) { return qv::ipc::serialize_health_event_file(e) + "\n"; };
  const HealthEvent b = at(2), c = at(3), d = at(4);
  std::vector<HealthEvent> want;
  const auto expect_day = [&](const std::string& bytes, const char* how) {
    EXPECT_EQ(read("2025-03-07"), bytes) << how;
    std::vector<std::string> got, wanted;
    for (const auto& e : qv::history::day_events(store_, date("2025-03-07"))) got.push_back(line(e));
    for (const auto& e : want) wanted.push_back(line(e));
    EXPECT_EQ(got, wanted) << how;
  };

  {
    // The disk fills up 40 bytes before the end of the file's first page; nothing is freed until d.
    const fs::path disk = store_.dir.parent_path();
    const std::string not_mounted = qv::testing::on_small_disk(disk, 64 << 10, [&] {
      HealthEvent a = at(1);
      a.detail = "";
      a.detail->resize(4096 - 40 - line(a).size(), 'x');
      fs::create_directories(store_.dir);
      ASSERT_TRUE(qv::history::append(store_, a));
      {
        std::ofstream filler(disk / "filler", std::ios::binary);
        const std::string block(4096, '\0');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
      }
      const auto full = qv::history::append(store_, b);
      ASSERT_FALSE(full);
      EXPECT_EQ(full.error().text, qv::data_files::error_text(std::make_error_code(std::errc::no_space_on_device)));
      EXPECT_FALSE(qv::history::append(store_, c));  // still full
      fs::remove(disk / "filler");
      ASSERT_TRUE(qv::history::append(store_, d));
      want = {a, d};
      expect_day(line(a) + line(b).substr(0, 40) + "\n" + line(d), "a full disk");
    });
    if (!not_mounted.empty()) std::cout << "not on a full disk: " << not_mounted << "\n";
    fs::remove_all(store_.dir);
  }

  const HealthEvent a = at(1);
  want = {a, c};
  {
    ASSERT_TRUE(qv::history::append(store_, a));
    {
      qv::testing::FailingStep cut(qv::data_files::Step::Append, qv::testing::Failure::Full);
      EXPECT_FALSE(qv::history::append(store_, b));
    }
    ASSERT_TRUE(qv::history::append(store_, c));
    expect_day(line(a) + line(b).substr(0, line(b).size() / 2) + "\n" + line(c), "a write cut short");
  }

  write("2025-03-07", line(a) + line(b).substr(0, 20));
  ASSERT_TRUE(qv::history::append(store_, c));
  expect_day(line(a) + line(b).substr(0, 20) + "\n" + line(c), "a piece left by a killed run");

  if (!qv::testing::HeldFile::kPossible) return;
  for (const std::string& before : {line(a) + line(b).substr(0, 20), line(a)}) {
    write("2025-03-07", before);
    {
      const qv::testing::HeldFile held(file("2025-03-07"), qv::testing::HeldFile::Access::Write);
      ASSERT_TRUE(held.held());
      ASSERT_TRUE(qv::history::append(store_, c));
    }
    expect_day(before + "\n" + line(c), "held sharing writes alone");
  }
}

TEST(HistoryLines, ParseLines) {
  const std::string a = R"({"t":"2025-03-07T10:00:00Z","kind":"usbAttached"})";
  const std::string b = R"({"t":"2025-03-07T11:00:00Z","kind":"usbDetached"})";
  struct Case {
    std::string bytes;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {a + "\n" + b + "\n", 2},
      {a + "\n" + b, 2},                           // last line without "\n"
      {a + "\n" + b.substr(0, b.size() - 3), 1},   // truncated last line
      {"\n\n" + a + "\n   \n\n" + b + "\n\n", 2},  // blank lines
      {a + "\r\n" + b + "\r\n", 2},                // CRLF
      {a + "\n" + R"({"t":"2025-03-07T12:00:00Z","kind":"issue","cause":"gremlins"})" + "\n" + b, 2},
      {a + "\n" + R"({"t":"2025-03-07T12:00:00Z","kind":"fromTheFuture"})" + "\n", 2},  // unknown kind kept
      {a + b + "\n", 0},                                                                // two objects on one line
  };
  for (const auto& c : cases) EXPECT_EQ(qv::history::parse_lines(c.bytes).size(), c.want) << c.bytes;

  const auto events = qv::history::parse_lines(a + "\n" + b);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EventKind::UsbAttached);
  EXPECT_EQ(events[1].t, utc("2025-03-07T11:00:00Z"));
}

TEST_F(History, ReadWindows) {
  const WallTime first_of_8th = utc("2025-03-07T23:00:00Z");  // local midnight, March 8
  record({
      event(utc("2025-03-07T10:00:00Z"), EventKind::UsbDetached),     // file order is kept:
      event(utc("2025-03-07T09:00:00Z"), EventKind::UsbAttached),     // an earlier t after a later one
      event(utc("2025-03-06T23:00:00Z"), EventKind::ServiceStarted),  // March 7 00:00 local
      event(first_of_8th - 1ms, EventKind::TunnelStarted),            // March 7 23:59:59.999 local
      event(first_of_8th, EventKind::TunnelStopped),                  // March 8 00:00 local
  });
  auto kinds = [](const std::vector<HealthEvent>& events) {
    std::vector<EventKind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  };
  EXPECT_EQ(kinds(qv::history::day_events(store_, date("2025-03-07"))),
            (std::vector<EventKind>{EventKind::UsbDetached, EventKind::UsbAttached, EventKind::ServiceStarted,
                                    EventKind::TunnelStarted}));
  EXPECT_EQ(kinds(qv::history::day_events(store_, date("2025-03-08"))),
            (std::vector<EventKind>{EventKind::TunnelStopped}));
  EXPECT_TRUE(qv::history::day_events(store_, date("2025-03-09")).empty());

  // A point window finds the event at that instant; read_range without the end does not.
  EXPECT_EQ(kinds(qv::history::events_between(store_, first_of_8th, first_of_8th)),
            (std::vector<EventKind>{EventKind::TunnelStopped}));
  EXPECT_TRUE(qv::history::read_range(store_, first_of_8th, first_of_8th, false).empty());
  // A UTC window on March 6 finds the event filed under March 7, and from > to reads as from = to.
  EXPECT_EQ(kinds(qv::history::events_between(store_, utc("2025-03-06T22:00:00Z"), utc("2025-03-06T23:59:00Z"))),
            (std::vector<EventKind>{EventKind::ServiceStarted}));
  EXPECT_EQ(kinds(qv::history::events_between(store_, first_of_8th, utc("2025-03-01T00:00:00Z"))),
            (std::vector<EventKind>{EventKind::TunnelStopped}));

  // Files written while the computer was in another zone: a day's events may sit in a neighbouring file.
  write("2025-03-10", R"({"t":"2025-03-11T02:00:00Z","kind":"usbAttached"})"
                      "\n");  // filed at UTC-5
  write("2025-03-12", R"({"t":"2025-03-11T21:30:00Z","kind":"usbDetached"})"
                      "\n");  // filed at UTC+3
  const std::vector<EventKind> both{EventKind::UsbAttached, EventKind::UsbDetached};
  EXPECT_EQ(kinds(qv::history::day_events(store_, date("2025-03-11"))), both);
  EXPECT_EQ(kinds(qv::history::events_between(store_, utc("2025-03-11T01:00:00Z"), utc("2025-03-11T21:30:00Z"))), both);
}

// The newest events of a window, as events_between orders them, however many the files hold: the day
// files are read newest first, and what is left out is said.
TEST_F(History, RecentEventsAreTheNewestOfTheWindow) {
  const WallTime from = utc("2025-03-06T12:00:00Z");
  const WallTime to = utc("2025-03-08T12:00:00Z");
  record({
      event(utc("2025-03-06T11:00:00Z"), EventKind::ServiceStarted),  // before the window
      event(utc("2025-03-06T13:00:00Z"), EventKind::UsbAttached),
      event(utc("2025-03-07T13:00:00Z"), EventKind::TunnelStarted),
      event(utc("2025-03-07T12:00:00Z"), EventKind::UsbDetached),  // file order, not time order
      event(utc("2025-03-08T11:00:00Z"), EventKind::TunnelStopped),
      event(utc("2025-03-08T13:00:00Z"), EventKind::UsbAttached),  // after it
  });
  // A line too long to hold is skipped, the ones around it read.
  std::ofstream(file("2025-03-07"), std::ios::app | std::ios::binary)
      << std::string(qv::history::kMaxLineBytes + 10, 'x') << "\n"
      << R"({"t":"2025-03-07T14:00:00Z","kind":"serviceStarted"})"
      << "\n";
  const auto all = qv::history::events_between(store_, from, to);
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t max : {0u, 2u, 4u, 5u, 9u}) {
    const auto recent = qv::history::recent_events_between(store_, from, to, max);
    const std::size_t n = std::min(max, all.size());
    EXPECT_EQ(recent.events, std::vector<HealthEvent>(all.end() - static_cast<std::ptrdiff_t>(n), all.end())) << max;
    EXPECT_EQ(recent.left_out, max < all.size()) << max;
  }
  EXPECT_TRUE(qv::history::recent_events_between(HistoryStore{root_ / "none", kZone}, from, to, 5).events.empty());
  // Asked to stop (nobody will take what it finds), it reads no further.
  EXPECT_TRUE(qv::history::recent_events_between(store_, from, to, 9, [] { return true; }).events.empty());
}

// A day file larger than the readers take (a sparse one of 4 GiB here, a few KB on disk) counts as
// unreadable: nothing of it is held, and the other days read as before.
TEST_F(History, AHugeDayFileIsNotRead) {
  const WallTime now = utc("2025-03-07T12:00:00Z");
  const HealthEvent yesterday = issue("2025-03-06T12:00:00Z", IssueCause::Channel, IssuePhase::End);
  record({yesterday, issue("2025-03-07T11:00:00Z", IssueCause::PhoneNetwork, IssuePhase::End)});
  fs::resize_file(file("2025-03-07"), std::uintmax_t{4} << 30);
  qv::log::Capture capture;
  EXPECT_EQ(qv::history::last_issue(store_, now),
            (qv::ipc::LastIssue{IssueCause::Channel, utc("2025-03-06T12:00:00Z"), std::nullopt}));
  EXPECT_TRUE(qv::history::day_events(store_, date("2025-03-07")).empty());
  EXPECT_EQ(qv::history::recent_events_between(store_, now - 24h, now, 10).events, std::vector<HealthEvent>{yesterday});
  // Not silently: told once, however often it is read.
  std::vector<std::string> warnings;
  for (const auto& r : capture.records())
    if (r.level <= qv::log::Level::Warn) warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "not reading history from " + file("2025-03-07").string() + ": " +
                             file("2025-03-07").string() + " is larger than 16777216 bytes");

  // In the data folder the next append keeps it aside and starts the day afresh, so the day shows again.
  qv::data_files::set_write_root(root_ / "data", std::string(qv::history::kLogTarget));
  const HealthEvent later = issue("2025-03-07T11:30:00Z", IssueCause::Channel, IssuePhase::Start);
  ASSERT_TRUE(qv::history::append(store_, later));
  qv::data_files::set_write_root(root_ / "no-such-root", "t");
  EXPECT_EQ(qv::history::day_events(store_, date("2025-03-07")), std::vector<HealthEvent>{later});
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(store_.dir))
    kept += e.path().filename().string().starts_with("2025-03-07.jsonl.untrusted-") &&
            fs::file_size(e.path()) == std::uintmax_t{4} << 30;
  EXPECT_EQ(kept, 1u);
  EXPECT_TRUE(capture.contains(qv::log::Level::Warn, "replaced " + file("2025-03-07").string() +
                                                         ": it is larger than 16777216 bytes (kept as "));
}

TEST_F(History, LastIssueIsTheLastEndInFileOrderWithinADay) {
  const WallTime now = utc("2025-03-07T12:00:00Z");
  struct Case {
    const char* name;
    std::vector<HealthEvent> events;
    std::optional<qv::ipc::LastIssue> want;
  };
  const Case cases[] = {
      {"none", {issue("2025-03-07T08:00:00Z", IssueCause::Channel, IssuePhase::Start)}, std::nullopt},
      {"file order",
       {event(utc("2025-03-07T10:00:00Z"), EventKind::Issue, IssueCause::Channel, IssuePhase::End, 30),
        event(utc("2025-03-07T09:00:00Z"), EventKind::Issue, IssueCause::PartialFailures, IssuePhase::End, 5),
        issue("2025-03-07T11:00:00Z", IssueCause::Channel, IssuePhase::Start)},
       qv::ipc::LastIssue{IssueCause::PartialFailures, utc("2025-03-07T09:00:00Z"), 5}},
      {"on the previous local day, no duration",
       {issue("2025-03-06T12:00:00Z", IssueCause::PhoneNetwork, IssuePhase::End)},
       qv::ipc::LastIssue{IssueCause::PhoneNetwork, utc("2025-03-06T12:00:00Z"), std::nullopt}},
      {"older than a day", {issue("2025-03-06T11:59:59Z", IssueCause::PhoneNetwork, IssuePhase::End)}, std::nullopt},
      {"the last end has no cause",
       {issue("2025-03-07T09:00:00Z", IssueCause::Channel, IssuePhase::End),
        event(utc("2025-03-07T10:00:00Z"), EventKind::Issue, std::nullopt, IssuePhase::End)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_.dir);
    record(c.events);
    EXPECT_EQ(qv::history::last_issue(store_, now), c.want);
  }
}

TEST_F(History, DayStartCarriesStateAcrossDays) {
  record({
      event(utc("2025-02-20T10:00:00Z"), EventKind::TunnelStarted),  // more than seven days before: not read
      event(utc("2025-02-28T10:00:00Z"), EventKind::TunnelStarted),
      issue("2025-02-28T11:00:00Z", IssueCause::PartialFailures, IssuePhase::Start),
      issue("2025-02-28T11:05:00Z", IssueCause::Channel, IssuePhase::Escalate),
      event(utc("2025-03-01T08:00:00Z"), EventKind::UsbAttached),
      issue("2025-03-02T22:00:00Z", IssueCause::Channel, IssuePhase::End),
      issue("2025-03-02T22:30:00Z", IssueCause::PhoneNetwork, IssuePhase::Start),  // 23:30 local
      event(utc("2025-03-03T23:30:00Z"), EventKind::TunnelStopped),                // 00:30 on March 4
  });
  using qv::ipc::DayStart;
  struct Case {
    const char* day;
    DayStart want;
  };
  const Case cases[] = {
      {"2025-02-28", DayStart{false, std::nullopt}},
      {"2025-03-01", DayStart{true, IssueCause::Channel}},
      {"2025-03-03", DayStart{true, IssueCause::PhoneNetwork}},  // no file for March 3
      {"2025-03-04", DayStart{true, IssueCause::PhoneNetwork}},
      {"2025-03-05", DayStart{false, std::nullopt}},
      {"2025-03-08", DayStart{false, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::history::day_start(store_, date(c.day)), c.want) << c.day;
  // March 9 looks back to March 2 only: the tunnel start of February 28 is out of sight.
  fs::remove(file("2025-03-04"));
  EXPECT_EQ(qv::history::day_start(store_, date("2025-03-09")), (DayStart{false, IssueCause::PhoneNetwork}));
}

// The whole reply line, made step by step.
std::string streamed(qv::history::DayReply& reply, std::size_t* steps = nullptr) {
  std::string line;
  std::size_t n = 0;
  while (!reply.done()) {
    line += reply.next();
    ++n;
  }
  if (steps) *steps = n;
  return line;
}

std::string whole(const qv::ipc::HistoryDay& day) {
  return qv::ipc::encode_line(qv::ipc::Response(qv::ipc::Response::History{day}));
}

// A reply made step by step is the line the whole reply encodes to, byte for byte, whatever the files
// hold: lines out of time order and in a neighbouring file, lines that do not decode or are too long to
// hold, CRLF, an unfinished last line, unknown keys and escapes, an event at the next day's first
// instant; and with no store at all.
TEST_F(History, AStreamedReplyIsTheWholeReply) {
  record({
      event(utc("2025-02-27T10:00:00Z"), EventKind::TunnelStarted),
      issue("2025-02-28T11:00:00Z", IssueCause::Channel, IssuePhase::Start),
      event(utc("2025-03-06T09:00:00Z"), EventKind::UsbDetached),
      event(utc("2025-03-06T08:00:00Z"), EventKind::UsbAttached),
      event(utc("2025-03-06T23:00:00Z"), EventKind::UsbAttached),  // March 7 00:00 local
  });
  {
    // Enough events that the day takes many steps and pieces.
    std::ofstream out(file("2025-03-06"), std::ios::app | std::ios::binary);
    for (int i = 0; i < 3000; ++i) {
      out << qv::ipc::serialize_health_event_file(event(utc("2025-03-05T23:30:00Z") + std::chrono::seconds(i * 20),
                                                        EventKind::Issue, IssueCause::PhoneNetwork,
                                                        i % 2 ? IssuePhase::End : IssuePhase::Start, i))
          << "\n";
    }
  }
  std::ofstream(file("2025-03-06"), std::ios::app | std::ios::binary)
      << "not json\n"
      << std::string(qv::history::kMaxLineBytes + 10, ' ') << "\n"
      << R"({"t":"2025-03-06T12:00:00.5Z","kind":"issue","cause":"gremlins"})"
      << "\n"
      << R"( {"t":"2025-03-06T12:00:00+01:00","kind":"tunnel\u0053topped","x":[1,{"y":null}],"detail":"a\u00e9\"b"})"
      << "\r\n"
      << R"({"t":"2025-03-06T13:00:00Z","kind":"fromTheFuture"})"
      << "\n"
      << R"({"t":"2025-03-06T14:00:00Z","kind":"us)";
  // Filed late, in a later day's file; the tunnel start is spelt with an escape.
  write("2025-03-07", R"({"t":"2025-03-05T20:00:00Z","kind":"serviceStarted"})"
                      "\n"
                      R"({"t":"2025-03-05T21:00:00Z","kind":"tunnel\u0053tarted"})"
                      "\n");

  const qv::time::ManualClock clock{utc("2025-03-07T14:00:00Z")};
  auto store = std::make_shared<const HistoryStore>(store_);
  for (const char* day : {"2025-03-06", "2025-03-07", "2025-03-02", "2025-03-01", "2025-02-27", "2025-03-30"}) {
    SCOPED_TRACE(day);
    qv::history::DayReply reply(store, kZone, date(day), clock);
    std::size_t steps = 0;
    const std::string line = streamed(reply, &steps);
    // Compared whole (the lines are too long to print).
    EXPECT_TRUE(line == whole(qv::history::load_range(&store_, kZone, date(day), clock)));
    EXPECT_EQ(reply.in_range(), std::string(day) >= "2025-03-01" && std::string(day) <= "2025-03-07");
    if (std::string(day) == "2025-03-06") {
      EXPECT_GT(steps, 5u);
    }
  }
  qv::history::DayReply today(store, kZone, std::nullopt, clock);
  EXPECT_TRUE(streamed(today) == whole(qv::history::load_range(&store_, kZone, std::nullopt, clock)));
  qv::history::DayReply none(nullptr, kZone, std::nullopt, clock);
  EXPECT_EQ(streamed(none), whole(qv::history::load_range(nullptr, kZone, std::nullopt, clock)));
}

// What a reply holds does not grow with the day: a day of some 4 MB holds a few hundred KB at most, while
// the whole reply held the file, its events and the line at once.
TEST_F(History, AStreamedReplyHoldsLittleOfALargeDay) {
  fs::create_directories(store_.dir);
  {
    std::ofstream out(file("2025-03-06"), std::ios::binary);
    for (int i = 0; i < 80'000; ++i) {
      out << qv::ipc::serialize_health_event_file(
                 event(utc("2025-03-05T23:00:00Z") + std::chrono::milliseconds(i * 1000 + 1),
                       i % 2 ? EventKind::UsbDetached : EventKind::UsbAttached))
          << "\n";
    }
  }
  const qv::time::ManualClock clock{utc("2025-03-07T14:00:00Z")};
  qv::history::DayReply reply(std::make_shared<const HistoryStore>(store_), kZone, date("2025-03-06"), clock);
  std::size_t bytes = 0;
  std::size_t largest = 0;
  while (!reply.done()) {
    const std::string piece = reply.next();
    bytes += piece.size();
    largest = std::max(largest, piece.size());
  }
  EXPECT_GT(bytes, 4'000'000u);
  EXPECT_LT(largest, 2 * qv::history::kReplyPieceBytes);
  EXPECT_LT(reply.peak_held(), 512u * 1024);
}

TEST_F(History, LoadRange) {
  record({
      event(utc("2025-03-05T09:00:00Z"), EventKind::TunnelStarted),
      event(utc("2025-03-07T09:00:00Z"), EventKind::UsbAttached),
      event(utc("2025-03-30T09:00:00Z"), EventKind::UsbDetached),
  });
  const WallTime now = utc("2025-03-07T14:00:00Z");
  const qv::time::ManualClock clock{now};
  const std::vector<std::string> week{"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04",
                                      "2025-03-05", "2025-03-06", "2025-03-07"};

  const auto today = qv::history::load_range(&store_, kZone, std::nullopt, clock);
  EXPECT_EQ(today.day, "2025-03-07");
  EXPECT_EQ(today.days, week);
  EXPECT_EQ(today.begin, utc("2025-03-06T23:00:00Z"));
  EXPECT_EQ(today.end, now);
  ASSERT_EQ(today.events.size(), 1u);
  EXPECT_EQ(today.events[0].kind, EventKind::UsbAttached);
  EXPECT_EQ(today.start, (qv::ipc::DayStart{true, std::nullopt}));

  const auto past = qv::history::load_range(&store_, kZone, date("2025-03-06"), clock);
  EXPECT_EQ(past.day, "2025-03-06");
  EXPECT_EQ(past.days, week);  // the days do not follow the requested day
  EXPECT_TRUE(past.events.empty());
  EXPECT_TRUE(past.start.sharing);
  EXPECT_EQ(past.begin, utc("2025-03-05T23:00:00Z"));
  EXPECT_EQ(past.end, utc("2025-03-06T23:00:00Z"));

  // A future day ends where it begins; the day of the clock change has 23 hours.
  const auto future = qv::history::load_range(&store_, kZone, date("2025-03-30"), clock);
  EXPECT_EQ(future.begin, utc("2025-03-29T23:00:00Z"));
  EXPECT_EQ(future.end, future.begin);
  EXPECT_EQ(future.events.size(), 1u);  // read as any other day
  const qv::time::ManualClock later{utc("2025-04-01T00:00:00Z")};
  EXPECT_EQ(qv::history::load_range(&store_, kZone, date("2025-03-30"), later).end, utc("2025-03-30T22:00:00Z"));

  // Without a store: nothing read, still the week.
  const auto none = qv::history::load_range(nullptr, kZone, std::nullopt, clock);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.start, (qv::ipc::DayStart{false, std::nullopt}));
  EXPECT_EQ(none.days, week);
  EXPECT_EQ(none.end, now);

  // A day whose start lies past the range of instants: begin and end fall back to now.
  const auto past_range = qv::history::load_range(&store_, kZone, date("9999-12-31"), clock);
  EXPECT_EQ(past_range.day, "9999-12-31");
  EXPECT_EQ(past_range.begin, now);
  EXPECT_EQ(past_range.end, now);
}

}  // namespace
