/*
 * Tests HealthMonitor against a real history store in a fresh temporary folder per test. The
 * Monitor fixture builds monitors on that store, feeds samples through sample() and
 * apply_transitions together, and reads recorded events back from the store to compare with
 * expected ones. Times are fixed: kT0 is the session start, kJudge the first judged instant under
 * the default grace, and kM0 a monotonic base for metrics. Cases cover item runs, cause priority,
 * issue start, escalation, handover and end, clock steps, staleness, snapshot rounding, session
 * and reset handling, version events and failing writes.
 */
#include "qv-controller/health_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "qv-base/log.h"

namespace qv::ipc {
// Failures show the event as its history line.
void PrintTo(const HealthEvent& e, std::ostream* os) { *os << serialize_health_event_file(e); }
}  // namespace qv::ipc

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::history::HistoryStore;
using qv::ipc::EventKind;
using qv::ipc::HealthEvent;
using qv::ipc::IssueCause;
using qv::ipc::IssuePhase;
using qv::ipc::LastIssue;
using qv::ipc::MetricsFrame;
using qv::ipc::ProbeStatus;
using qv::monitor::HealthConfig;
using qv::monitor::HealthMonitor;
using qv::monitor::IssueTransition;
using qv::monitor::Item;
using qv::monitor::Sample;
using qv::settings::LastVersions;
using qv::time::MonoTime;
using qv::time::WallTime;

// A fixed wall-clock instant; events() reads the history a day on either side of it, so events
// read back must lie in that window.
const WallTime kT0 = qv::time::parse_rfc3339("2025-03-01T08:00:00Z").value();
// Judging begins the default grace period after the session starts at kT0.
const WallTime kJudge = kT0 + 10s;
// A monotonic base away from the clock's zero; only differences from it matter.
const MonoTime kM0 = MonoTime{} + 1000h;

// The three kinds of Sample: a good check, a failed check and no data.
constexpr Sample kOk = true;
constexpr Sample kFail = false;
constexpr Sample kNone = std::nullopt;

// An expected issue event without a snapshot, to compare with later_events, which strips
// snapshots.
HealthEvent issue(WallTime t, IssueCause cause, IssuePhase phase, std::optional<std::int64_t> duration = {}) {
  HealthEvent e;
  e.t = t;
  e.kind = EventKind::Issue;
  e.cause = cause;
  e.phase = phase;
  e.duration = duration;
  return e;
}

HealthEvent plain(WallTime t, EventKind kind, std::optional<std::string> detail = {}) {
  HealthEvent e;
  e.t = t;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

// Random suffixes give each test its own folder, so tests do not read each other's history.
fs::path unique_temp(const char* prefix) {
  std::random_device rd;
  return fs::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
}

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = unique_temp("qv-monitor-test-");
    store_ = HistoryStore{root_ / "health", qv::time::TimeZone::utc()};
  }
  void TearDown() override {
    // The error_code overload keeps teardown from throwing when the folder is missing.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Every monitor writes into the fixture's store, which events() reads.
  HealthMonitor make(HealthConfig config = {}) { return HealthMonitor(config, store_); }

  // A monitor whose session started at kT0 (so it judges from kJudge).
  HealthMonitor started(HealthConfig config = {}) {
    HealthMonitor m = make(config);
    m.session_started("s1", kT0);
    return m;
  }

  // Applying at once records the events, so the history matches what the monitor decided.
  static void feed(HealthMonitor& m, Item item, Sample s, WallTime now) { m.apply_transitions(m.sample(item, s, now)); }
  // Two fails reach the default fail_after of 2, once judging has begun.
  static void fail_twice(HealthMonitor& m, Item item, WallTime now) {
    feed(m, item, kFail, now);
    feed(m, item, kFail, now);
  }
  // Three oks meet the default recover_after of 3 for a failed item.
  static void recover(HealthMonitor& m, Item item, WallTime now) {
    for (int i = 0; i < 3; ++i) feed(m, item, kOk, now);
  }

  std::vector<HealthEvent> events() const { return qv::history::events_between(store_, kT0 - 24h, kT0 + 24h); }
  // The recorded events after tunnelStarted, without their snapshots.
  std::vector<HealthEvent> later_events() const {
    std::vector<HealthEvent> all = events();
    EXPECT_FALSE(all.empty());
    std::vector<HealthEvent> out;
    // Index 0 is tunnelStarted and is skipped; the check above fails if even that is missing.
    for (std::size_t i = 1; i < all.size(); ++i) {
      all[i].snapshot.reset();
      out.push_back(all[i]);
    }
    return out;
  }

  fs::path root_;
  HistoryStore store_;
};

// Reads through the snapshot, which always fills the four item fields, so the dereferences hold.
ProbeStatus state_of(const HealthMonitor& m, Item item) {
  const auto s = m.snapshot();
  switch (item) {
    case Item::Channel:
      return *s.channel;
    case Item::PhoneExit:
      return *s.phone_exit;
    case Item::Tunnel:
      return *s.tunnel;
    case Item::Connections:
      return *s.connections;
  }
  return ProbeStatus::Unknown;
}

// ---- Item states ----

TEST_F(Monitor, ItemStateFollowsRunsOfSamples) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    ProbeStatus want;
  };
  // Each case feeds Tunnel in a fresh monitor. In "fail ok fail" the ok makes the unknown item ok
  // at once and the last fail is a run of one; in "failed after four no-data" the no-data zeroes
  // the fail count but the state stays failed until five in a row.
  const Case cases[] = {
      {"nothing yet", {}, ProbeStatus::Unknown},
      {"one fail", {kFail}, ProbeStatus::Unknown},
      {"fail fail", {kFail, kFail}, ProbeStatus::Failed},
      {"fail ok fail", {kFail, kOk, kFail}, ProbeStatus::Ok},
      {"unknown to ok at the first ok", {kOk}, ProbeStatus::Ok},
      {"failed after two oks", {kFail, kFail, kOk, kOk}, ProbeStatus::Failed},
      {"ok after three oks", {kFail, kFail, kOk, kOk, kOk}, ProbeStatus::Ok},
      {"a fail restarts the recovery", {kFail, kFail, kOk, kOk, kFail, kOk, kOk}, ProbeStatus::Failed},
      {"failed after four no-data", {kFail, kFail, kNone, kNone, kNone, kNone}, ProbeStatus::Failed},
      {"unknown after five no-data", {kFail, kFail, kNone, kNone, kNone, kNone, kNone}, ProbeStatus::Unknown},
      {"ok after four no-data", {kOk, kNone, kNone, kNone, kNone}, ProbeStatus::Ok},
      {"an ok breaks the no-data run", {kOk, kNone, kNone, kNone, kNone, kOk, kNone}, ProbeStatus::Ok},
      {"ok to failed", {kOk, kFail, kFail}, ProbeStatus::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthMonitor m = started();
    // All samples at kJudge, the first instant that counts.
    for (const Sample& s : c.samples) feed(m, Item::Tunnel, s, kJudge);
    EXPECT_EQ(state_of(m, Item::Tunnel), c.want);
  }
}

TEST_F(Monitor, SamplesBeforeJudgingStartsChangeNothing) {
  HealthMonitor m = started();
  // One nanosecond before judge_from_, so both fails are dropped with their counters.
  fail_twice(m, Item::Channel, kJudge - 1ns);
  EXPECT_EQ(state_of(m, Item::Channel), ProbeStatus::Unknown);
  // Had the early fails counted, this one would make the item failed; a sample at exactly the start counts.
  feed(m, Item::Channel, kFail, kJudge);
  EXPECT_EQ(state_of(m, Item::Channel), ProbeStatus::Unknown);
  feed(m, Item::Channel, kFail, kJudge);
  EXPECT_EQ(state_of(m, Item::Channel), ProbeStatus::Failed);

  // Without a session nothing is judged at all.
  HealthMonitor idle = make();
  // No session leaves judge_from_ unset, so even late samples return no transitions.
  EXPECT_TRUE(idle.sample(Item::Channel, kFail, kJudge + 1h).empty());
  EXPECT_TRUE(idle.sample(Item::Channel, kFail, kJudge + 1h).empty());
  EXPECT_EQ(state_of(idle, Item::Channel), ProbeStatus::Unknown);
}

TEST_F(Monitor, GraceSaturatesAtTheLatestTime) {
  HealthConfig config;
  // kT0 plus this grace would overflow; add_saturating holds judge_from_ at WallTime::max instead.
  config.grace = std::chrono::nanoseconds::max();
  HealthMonitor m = make(config);
  m.session_started("s1", kT0);
  // 100000 hours later is still before the held judge_from_.
  fail_twice(m, Item::Channel, kT0 + 100000h);
  EXPECT_EQ(state_of(m, Item::Channel), ProbeStatus::Unknown);
  // Judging starts at the latest representable instant.
  fail_twice(m, Item::Channel, WallTime::max());
  EXPECT_EQ(m.cause(), IssueCause::Channel);
}

// ---- Causes ----

TEST_F(Monitor, CauseIsTheFirstMatchingRow) {
  struct Case {
    std::vector<Item> failed;
    std::optional<IssueCause> want;
  };
  // Rows follow choose_cause's order; the last shows a failed channel winning even when all four
  // fail.
  const Case cases[] = {
      {{}, std::nullopt},
      {{Item::Connections}, IssueCause::PartialFailures},
      {{Item::PhoneExit}, IssueCause::PhoneUnstable},
      {{Item::PhoneExit, Item::Connections}, IssueCause::PhoneUnstable},
      {{Item::Tunnel}, IssueCause::ComputerRelay},
      {{Item::Tunnel, Item::Connections}, IssueCause::PhoneNetwork},
      {{Item::Tunnel, Item::PhoneExit}, IssueCause::PhoneNetwork},
      {{Item::Channel}, IssueCause::Channel},
      {{Item::Channel, Item::PhoneExit, Item::Tunnel, Item::Connections}, IssueCause::Channel},
  };
  for (const Case& c : cases) {
    // Cases are named by their index in the table.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    HealthMonitor m = started();
    // Items that are ok or unknown do not count as failed.
    feed(m, Item::Channel, kOk, kJudge);
    for (Item item : c.failed) fail_twice(m, item, kJudge);
    EXPECT_EQ(m.cause(), c.want);
  }
}

// ---- Issues and their events ----

TEST_F(Monitor, IssueStartsEscalatesAndEnds) {
  HealthMonitor m = started();
  fail_twice(m, Item::Connections, kJudge);
  EXPECT_EQ(m.cause(), IssueCause::PartialFailures);
  EXPECT_EQ(m.issue_since(), kJudge);

  // A more severe cause takes over at once and keeps the start.
  fail_twice(m, Item::Channel, kJudge + 5s);
  EXPECT_EQ(m.cause(), IssueCause::Channel);
  EXPECT_EQ(m.issue_since(), kJudge);

  // Nothing new while the cause stays.
  feed(m, Item::Channel, kFail, kJudge + 6s);
  // Connections recovers but Channel is still failed, so the cause and the open issue stay.
  recover(m, Item::Connections, kJudge + 7s);
  EXPECT_EQ(m.cause(), IssueCause::Channel);
  EXPECT_FALSE(m.last_issue());

  recover(m, Item::Channel, kJudge + 8s);
  EXPECT_FALSE(m.cause());
  EXPECT_FALSE(m.issue_since());
  // The issue opened at kJudge and ends at kJudge + 8 s, giving 8.
  EXPECT_EQ(m.last_issue(), (LastIssue{IssueCause::Channel, kJudge + 8s, 8}));

  const std::vector<HealthEvent> all = events();
  // tunnelStarted, start, escalate and end.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], plain(kT0, EventKind::TunnelStarted, "session s1"));
  // Start and escalate events carry the snapshot of their moment.
  ASSERT_TRUE(all[1].snapshot);
  EXPECT_EQ(all[1].snapshot->connections, ProbeStatus::Failed);
  EXPECT_EQ(all[1].snapshot->channel, ProbeStatus::Unknown);
  ASSERT_TRUE(all[2].snapshot);
  EXPECT_EQ(all[2].snapshot->channel, ProbeStatus::Failed);
  EXPECT_FALSE(all[3].snapshot);
  EXPECT_EQ(later_events(), (std::vector<HealthEvent>{
                                issue(kJudge, IssueCause::PartialFailures, IssuePhase::Start),
                                issue(kJudge + 5s, IssueCause::Channel, IssuePhase::Escalate),
                                issue(kJudge + 8s, IssueCause::Channel, IssuePhase::End, 8),
                            }));
}

// No power event tells of a wall clock set back: judging goes on in the new time, an open issue ends at
// the samples that end it, and a new one starts as soon as its item fails.
TEST_F(Monitor, AClockSetBackKeepsJudging) {
  HealthMonitor m = started();
  fail_twice(m, Item::Channel, kJudge);
  ASSERT_EQ(m.cause(), IssueCause::Channel);
  // The last call was at kJudge, so the clock goes back 1 h - 5 s and follow_clock moves
  // issue_since from kJudge to exactly back.
  const WallTime back = kJudge + 5s - 1h;
  feed(m, Item::Channel, kOk, back);
  recover(m, Item::Channel, back + 2s);
  EXPECT_FALSE(m.cause());
  // The issue's start moved back with the clock, so it lasted the 2 s seen after the jump.
  EXPECT_EQ(m.last_issue(), (LastIssue{IssueCause::Channel, back + 2s, 2}));
  // judge_from_ moved back with the clock too, so samples after the jump are still judged.
  fail_twice(m, Item::Tunnel, back + 3s);
  EXPECT_EQ(m.cause(), IssueCause::ComputerRelay);
  EXPECT_EQ(m.issue_since(), back + 3s);

  // A jump during the grace period leaves the rest of it.
  HealthMonitor fresh = started();
  // The latest call was the start at kT0, so this jump of 1 h - 4 s moves judge_from_ from kJudge
  // to early + 10 s.
  const WallTime early = kT0 + 4s - 1h;
  fail_twice(fresh, Item::Channel, early);
  // One nanosecond before the moved judge_from_: still dropped.
  fail_twice(fresh, Item::Channel, early + 10s - 1ns);
  EXPECT_FALSE(fresh.cause());
  fail_twice(fresh, Item::Channel, early + 10s);
  EXPECT_EQ(fresh.cause(), IssueCause::Channel);
}

TEST_F(Monitor, MilderCauseTakesOverAfterTheHold) {
  HealthMonitor m = started();
  fail_twice(m, Item::Channel, kJudge);
  // With Channel failed, a failed tunnel leaves the cause at Channel.
  fail_twice(m, Item::Tunnel, kJudge + 1s);
  recover(m, Item::Channel, kJudge + 4s);  // computerRelay first seen here
  // The 20 s hold counts from +4 s, so until +24 s the milder cause waits and Channel stays.
  EXPECT_TRUE(m.sample(Item::Tunnel, kFail, kJudge + 23s).empty());
  EXPECT_TRUE(m.sample(Item::Tunnel, kFail, kJudge + 24s - 1ns).empty());
  EXPECT_EQ(m.cause(), IssueCause::Channel);

  // At exactly +24 s the handover comes, dated at +4 s, when computerRelay first appeared.
  const auto transitions = m.sample(Item::Tunnel, kFail, kJudge + 24s);
  EXPECT_EQ(transitions, (std::vector<IssueTransition>{
                             {kJudge, kJudge + 4s, IssueCause::Channel, IssuePhase::End},
                             {kJudge + 4s, kJudge + 4s, IssueCause::ComputerRelay, IssuePhase::Start},
                         }));
  m.apply_transitions(transitions);
  EXPECT_EQ(m.cause(), IssueCause::ComputerRelay);
  EXPECT_EQ(m.issue_since(), kJudge + 4s);
  // The user's issue goes on, so it is not the last ended one.
  EXPECT_FALSE(m.last_issue());
  // The ended part lasted from kJudge to kJudge + 4 s, so 4.
  EXPECT_EQ(later_events(), (std::vector<HealthEvent>{
                                issue(kJudge, IssueCause::Channel, IssuePhase::Start),
                                issue(kJudge + 4s, IssueCause::Channel, IssuePhase::End, 4),
                                issue(kJudge + 4s, IssueCause::ComputerRelay, IssuePhase::Start),
                            }));
}

TEST_F(Monitor, WaitForMilderCauseRestartsOrIsCancelled) {
  {
    SCOPED_TRACE("a different milder cause restarts the wait");
    HealthMonitor m = started();
    fail_twice(m, Item::Channel, kJudge);
    fail_twice(m, Item::Tunnel, kJudge);
    recover(m, Item::Channel, kJudge + 2s);        // computerRelay waits from +2 s
    fail_twice(m, Item::PhoneExit, kJudge + 11s);  // phoneNetwork waits from +11 s
    // phoneNetwork's wait from +11 s ends at +31 s, though computerRelay's from +2 s would have
    // ended at +22 s.
    EXPECT_TRUE(m.sample(Item::Tunnel, kFail, kJudge + 30s).empty());
    EXPECT_EQ(m.sample(Item::Tunnel, kFail, kJudge + 31s),
              (std::vector<IssueTransition>{
                  {kJudge, kJudge + 11s, IssueCause::Channel, IssuePhase::End},
                  {kJudge + 11s, kJudge + 11s, IssueCause::PhoneNetwork, IssuePhase::Start},
              }));
  }
  {
    SCOPED_TRACE("the open issue's own cause cancels the wait");
    HealthMonitor m = started();
    fail_twice(m, Item::Channel, kJudge);
    fail_twice(m, Item::Tunnel, kJudge);
    recover(m, Item::Channel, kJudge + 2s);
    // The second fail makes Channel the cause again, cancelling the wait from +2 s.
    fail_twice(m, Item::Channel, kJudge + 5s);
    recover(m, Item::Channel, kJudge + 9s);  // the wait starts again here
    // From +9 s the hold ends at +29 s.
    EXPECT_TRUE(m.sample(Item::Tunnel, kFail, kJudge + 28s).empty());
    EXPECT_EQ(m.sample(Item::Tunnel, kFail, kJudge + 29s).size(), 2u);
    EXPECT_EQ(m.issue_since(), kJudge + 9s);
  }
  {
    SCOPED_TRACE("an escalation cancels the wait");
    // One ok repairs an item, so the milder cause returns right after the escalation.
    HealthConfig config;
    config.recover_after = 1;
    HealthMonitor m = started(config);
    // PhoneExit fails first, so phoneUnstable opens; failed connections under it keep that cause.
    fail_twice(m, Item::PhoneExit, kJudge);
    fail_twice(m, Item::Connections, kJudge);
    recover(m, Item::PhoneExit, kJudge + 2s);  // partialFailures waits from +2 s
    // Channel escalates at +5 s and cancels the partial-failures wait.
    fail_twice(m, Item::Channel, kJudge + 5s);
    recover(m, Item::Channel, kJudge + 10s);  // and again from +10 s
    // The wait from +10 s ends at +30 s.
    EXPECT_TRUE(m.sample(Item::Connections, kFail, kJudge + 29s).empty());
    EXPECT_EQ(m.sample(Item::Connections, kFail, kJudge + 30s).size(), 2u);
    EXPECT_EQ(m.cause(), IssueCause::PartialFailures);
  }
}

TEST_F(Monitor, EndDurationRoundsHalvesUpFromMilliseconds) {
  struct Case {
    std::chrono::nanoseconds span;
    std::int64_t want;
  };
  // Each span runs from kJudge, where the issue opened, to the third ok. 1499999999 ns gives 1,
  // not the 2 that first rounding to whole milliseconds (1500 ms) would give.
  const Case cases[] = {
      {0ns, 0}, {499ms, 0}, {500ms, 1}, {1499ms, 1}, {1499999999ns, 1}, {1500ms, 2}, {3600s, 3600},
  };
  for (const Case& c : cases) {
    HealthMonitor m = started();
    fail_twice(m, Item::Channel, kJudge);
    // The first two oks leave the item failed; only the third, at kJudge + span, ends the issue.
    feed(m, Item::Channel, kOk, kJudge);
    feed(m, Item::Channel, kOk, kJudge);
    const auto transitions = m.sample(Item::Channel, kOk, kJudge + c.span);
    ASSERT_EQ(transitions.size(), 1u);
    m.apply_transitions(transitions);
    ASSERT_TRUE(m.last_issue());
    EXPECT_EQ(m.last_issue()->duration, c.want) << c.span.count() << " ns";
    EXPECT_EQ(events().back().duration, c.want) << c.span.count() << " ns";
  }
}

TEST_F(Monitor, NoDataEndsAPhoneExitIssue) {
  HealthMonitor m = started();
  MetricsFrame no_exit;
  no_exit.exit_ok = false;
  m.metrics_received(no_exit, kJudge, kM0);
  // The second false exit_ok makes PhoneExit failed and opens phoneUnstable at kJudge + 1 s.
  m.metrics_received(no_exit, kJudge + 1s, kM0 + 1s);
  ASSERT_EQ(m.cause(), IssueCause::PhoneUnstable);

  const MetricsFrame silent;  // no exit_ok
  // Four no-data samples from +2 s to +5 s stay below unknown_after of 5, so the item stays
  // failed.
  for (int i = 1; i <= 4; ++i) m.metrics_received(silent, kJudge + 1s + i * 1s, kM0 + 1s + i * 1s);
  EXPECT_EQ(m.cause(), IssueCause::PhoneUnstable);
  EXPECT_EQ(state_of(m, Item::PhoneExit), ProbeStatus::Failed);
  // The fifth makes PhoneExit unknown with no item failed, so the issue ends after 5 s, from +1 s
  // to +6 s.
  m.metrics_received(silent, kJudge + 6s, kM0 + 6s);
  EXPECT_FALSE(m.cause());
  EXPECT_EQ(state_of(m, Item::PhoneExit), ProbeStatus::Unknown);
  EXPECT_EQ(events().back(), issue(kJudge + 6s, IssueCause::PhoneUnstable, IssuePhase::End, 5));
}

TEST_F(Monitor, ConnectionsFollowTheJudge) {
  HealthMonitor m = started();
  MetricsFrame f;
  f.exit_ok = true;
  f.connects_ok = 0;
  f.connects_failed = std::map<std::string, std::int64_t>{{"refused", 0}};
  // The judge takes frames during the grace period too; its first verdicts are unknown.
  m.metrics_received(f, kT0 + 1s, kM0);
  f.connects_ok = 1;
  f.connects_failed = std::map<std::string, std::int64_t>{{"refused", 6}, {"timeout", 0}};
  m.metrics_received(f, kJudge, kM0 + 9s);
  f.connects_ok = 1;
  // The frames at kJudge and kJudge + 1 s both had to be judged failed, as the grace dropped the
  // first frame's sample and fail_after is 2.
  m.metrics_received(f, kJudge + 1s, kM0 + 10s);
  EXPECT_EQ(m.cause(), IssueCause::PartialFailures);
  EXPECT_EQ(state_of(m, Item::PhoneExit), ProbeStatus::Ok);
  EXPECT_EQ(m.snapshot().connects_failed, (std::map<std::string, std::int64_t>{{"refused", 6}}));

  // A frame without connects_ok is no data for the item; the judge's deltas stay for the snapshot.
  f.connects_ok.reset();
  // Five frames without connects_ok reach unknown_after; PhoneExit stays ok, so no item is failed
  // and the issue ends.
  for (int i = 0; i < 5; ++i) m.metrics_received(f, kJudge + 2s, kM0 + 11s);
  EXPECT_EQ(state_of(m, Item::Connections), ProbeStatus::Unknown);
  EXPECT_FALSE(m.cause());
  EXPECT_TRUE(m.snapshot().connects_failed);
}

TEST_F(Monitor, MetricsGoStaleStrictlyAfterTheLimit) {
  HealthConfig config;
  config.unknown_after = 1;  // one no-data sample shows at once
  MetricsFrame good;
  good.exit_ok = true;
  good.latency = 40;
  struct Case {
    std::chrono::nanoseconds age;
    ProbeStatus want;
  };
  // An age of exactly 6 s, the default limit, is fresh; 1 ns more is stale.
  for (const Case& c : {Case{6s, ProbeStatus::Ok}, Case{6s + 1ns, ProbeStatus::Unknown}}) {
    HealthMonitor m = started(config);
    m.metrics_received(good, kJudge, kM0);
    m.check_metrics_staleness(kM0 + c.age, kJudge + 1s);
    EXPECT_EQ(state_of(m, Item::PhoneExit), c.want) << c.age.count();
    // The frame stays for the snapshot even when stale.
    EXPECT_EQ(m.snapshot().phone_latency, 40);
  }
  {
    SCOPED_TRACE("no frame since the controller started");
    HealthMonitor m = started(config);
    feed(m, Item::Connections, kOk, kJudge);
    // No frame ever arrived, so the metrics count as stale even at kM0.
    m.check_metrics_staleness(kM0, kJudge);
    EXPECT_EQ(state_of(m, Item::Connections), ProbeStatus::Unknown);
  }
  {
    SCOPED_TRACE("no frame since the last session ended");
    HealthMonitor m = started(config);
    m.metrics_received(good, kJudge, kM0);
    m.session_ended(std::nullopt, kJudge + 1s);
    m.session_started("s2", kJudge + 2s);
    // The new session judges from kJudge + 12 s, ten seconds after its start.
    feed(m, Item::PhoneExit, kOk, kJudge + 12s);
    // Measured from the old frame this would be fresh.
    m.check_metrics_staleness(kM0 + 1s, kJudge + 12s);
    EXPECT_EQ(state_of(m, Item::PhoneExit), ProbeStatus::Unknown);
  }
}

// ---- Snapshot ----

TEST_F(Monitor, SnapshotRoundsLatencies) {
  struct Case {
    double latency;
    std::int64_t want;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // 2^63 is one past the int64 maximum, so it, larger values and infinity give the maximum; -2^63
  // is the minimum itself.
  const Case cases[] = {
      {12.4, 12},
      {12.5, 13},
      {-12.5, -13},
      {-0.4, 0},
      {std::nan(""), 0},
      {9223372036854775808.0, kMax},
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
      {-9223372036854775808.0, kMin},
      {-std::numeric_limits<double>::infinity(), kMin},
  };
  for (const Case& c : cases) {
    // Kept and shown with no session too.
    HealthMonitor m = make();
    MetricsFrame f;
    f.latency = c.latency;
    m.metrics_received(f, kT0, kM0);
    EXPECT_EQ(m.snapshot().phone_latency, c.want) << c.latency;
  }

  HealthMonitor m = make();
  // 1.5 ms shows as 2 and 1.499 ms as 1 in the snapshot's whole milliseconds.
  m.set_channel_rtt(1500us);
  EXPECT_EQ(m.snapshot().channel_rtt, 2);
  m.set_channel_rtt(1499us);
  EXPECT_EQ(m.snapshot().channel_rtt, 1);
}

TEST_F(Monitor, SnapshotFields) {
  HealthMonitor m = started();
  qv::ipc::HealthSnapshot want;
  // A fresh session reports the four items as unknown and only this service's version.
  want.channel = want.phone_exit = want.tunnel = want.connections = ProbeStatus::Unknown;
  want.computer_version = "1.0.0";
  EXPECT_EQ(m.snapshot(), want);

  MetricsFrame f;
  f.exit_ok = true;
  f.loss = 0.25;
  f.radio = "LTE";
  f.thermal = 2;
  // The carrier is not copied into the snapshot, so want has none.
  f.carrier = "Carrier";
  m.metrics_received(f, kJudge, kM0);
  m.set_channel_rtt(20ms);
  feed(m, Item::Channel, kOk, kJudge);
  // No stored versions: the version is noted for the snapshot and no event is recorded.
  m.phone_version_seen(std::nullopt, "2.4", kJudge);
  // Connections stays unknown, as the frame carried no connects_ok.
  want.channel = want.phone_exit = ProbeStatus::Ok;
  want.channel_rtt = 20;
  want.phone_loss = 0.25;
  want.radio = "LTE";
  want.thermal = 2;
  want.phone_version = "2.4";
  EXPECT_EQ(m.snapshot(), want);
}

// ---- Session, reset, versions ----

TEST_F(Monitor, SessionEndClosesTheIssueFirst) {
  HealthMonitor m = started();
  MetricsFrame f;
  f.latency = 30;
  m.metrics_received(f, kT0, kM0);
  // Metrics and round trip are set so the test can see the end forget them.
  m.set_channel_rtt(5ms);
  fail_twice(m, Item::Channel, kJudge);
  // The channel issue opened at kJudge ends at +3 s, before tunnelStopped is written.
  m.session_ended("released noExit", kJudge + 3s);
  EXPECT_FALSE(m.active());
  EXPECT_FALSE(m.cause());
  EXPECT_EQ(m.last_issue(), (LastIssue{IssueCause::Channel, kJudge + 3s, 3}));
  EXPECT_EQ(later_events(), (std::vector<HealthEvent>{
                                issue(kJudge, IssueCause::Channel, IssuePhase::Start),
                                issue(kJudge + 3s, IssueCause::Channel, IssuePhase::End, 3),
                                plain(kJudge + 3s, EventKind::TunnelStopped, "released noExit"),
                            }));
  // The metrics, the round trip and every item are forgotten; samples are ignored until the next start.
  const auto s = m.snapshot();
  EXPECT_FALSE(s.phone_latency);
  EXPECT_FALSE(s.channel_rtt);
  EXPECT_EQ(s.channel, ProbeStatus::Unknown);
  EXPECT_TRUE(m.sample(Item::Channel, kFail, kJudge + 1h).empty());

  // A second end, and an end without a detail after a new start.
  m.session_ended("again", kJudge + 4s);
  m.session_started("s2", kJudge + 5s);
  m.session_ended(std::nullopt, kJudge + 6s);
  const auto all = events();
  // tunnelStarted, start, end and tunnelStopped, then the second session's start and stop.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4], plain(kJudge + 5s, EventKind::TunnelStarted, "session s2"));
  EXPECT_EQ(all[5], plain(kJudge + 6s, EventKind::TunnelStopped));
}

TEST_F(Monitor, SecondSessionStartIsIgnored) {
  HealthMonitor m = started();
  // Ignored, so judge_from_ stays at the first start's kJudge.
  m.session_started("s2", kT0 + 5s);
  EXPECT_EQ(events(), (std::vector<HealthEvent>{plain(kT0, EventKind::TunnelStarted, "session s1")}));
  // Judging still starts after the first start's grace.
  fail_twice(m, Item::Channel, kJudge);
  EXPECT_EQ(m.cause(), IssueCause::Channel);
}

TEST_F(Monitor, ResetEndsTheIssueAndRestartsTheGrace) {
  HealthMonitor m = started();
  fail_twice(m, Item::Tunnel, kJudge);
  feed(m, Item::Channel, kOk, kJudge);
  // r is 30 s after the issue opened at kJudge, which gives its duration of 30.
  const WallTime r = kJudge + 30s;
  const auto transitions = m.reset(r);
  EXPECT_EQ(transitions, (std::vector<IssueTransition>{{kJudge, r, IssueCause::ComputerRelay, IssuePhase::End}}));
  EXPECT_FALSE(m.cause());
  EXPECT_TRUE(m.active());
  // The reset made every item unknown, also the ok channel.
  EXPECT_EQ(state_of(m, Item::Channel), ProbeStatus::Unknown);
  m.apply_transitions(transitions);
  EXPECT_EQ(m.last_issue(), (LastIssue{IssueCause::ComputerRelay, r, 30}));

  // The grace restarts at r, so samples before r + 10 s are dropped.
  fail_twice(m, Item::Tunnel, r + 10s - 1ns);
  EXPECT_EQ(state_of(m, Item::Tunnel), ProbeStatus::Unknown);
  fail_twice(m, Item::Tunnel, r + 10s);
  EXPECT_EQ(m.cause(), IssueCause::ComputerRelay);

  // A clock that went backwards gives a zero duration.
  const auto back = m.reset(r);
  ASSERT_EQ(back.size(), 1u);
  m.apply_transitions(back);
  EXPECT_EQ(m.last_issue()->duration, 0);

  // Without a session, a reset does not start judging.
  HealthMonitor idle = make();
  // No session: nothing to end, and judge_from_ stays unset.
  EXPECT_TRUE(idle.reset(kJudge).empty());
  fail_twice(idle, Item::Channel, kJudge + 1h);
  EXPECT_FALSE(idle.cause());
}

TEST_F(Monitor, VersionChangedOnlyWhenStoredVersionsDiffer) {
  struct Case {
    std::optional<LastVersions> previous;
    std::optional<std::string> detail;  // none: nothing recorded
  };
  // Both-null stored versions count as none; a single null shows as empty text on its side of the
  // detail.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {LastVersions{}, std::nullopt},
      {LastVersions{"1.0.0", "2.4"}, std::nullopt},
      {LastVersions{"1.0.0", "2.3"}, "1.0.0 | 2.3 \u2192 1.0.0 | 2.4"},
      {LastVersions{"0.9.0", "2.4"}, "0.9.0 | 2.4 \u2192 1.0.0 | 2.4"},
      {LastVersions{"1.0.0", std::nullopt}, "1.0.0 |  \u2192 1.0.0 | 2.4"},
      {LastVersions{std::nullopt, "2.4"}, " | 2.4 \u2192 1.0.0 | 2.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail.value_or("none"));
    std::error_code ec;
    // Each case starts with an empty folder, so events() sees only its own event.
    fs::remove_all(store_.dir, ec);
    HealthMonitor m = make();
    // The returned pair is this service's version and the phone's, changed or not.
    EXPECT_EQ(m.phone_version_seen(c.previous, "2.4", kT0), (LastVersions{"1.0.0", "2.4"}));
    EXPECT_EQ(m.snapshot().phone_version, "2.4");
    const auto all = events();
    if (!c.detail) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    EXPECT_EQ(all, (std::vector<HealthEvent>{plain(kT0, EventKind::VersionChanged, c.detail)}));
  }
}

// ---- Recording ----

TEST_F(Monitor, FailedAppendsWarnOncePerRun) {
  // A regular file where a folder should be makes every append fail.
  const fs::path blocker = root_ / "blocker";
  // Recreates the blocking file, at the start and again after a successful append.
  const auto block = [&] {
    std::error_code ec;
    fs::remove_all(blocker, ec);
    fs::create_directories(root_);
    std::ofstream(blocker) << "x";
  };
  block();
  // The store's folder would lie under a regular file, so each append fails.
  store_.dir = blocker / "health";
  HealthMonitor m = make();
  const HealthEvent e = plain(kT0, EventKind::ServiceStarted);

  qv::log::Capture capture(qv::log::LevelFilter::Debug);
  const auto levels = [&] {
    std::vector<qv::log::Level> out;
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.target, "qv_core::health::monitor");
      EXPECT_TRUE(r.message.starts_with("can't write the connection history: ")) << r.message;
      out.push_back(r.level);
    }
    capture.clear();
    return out;
  };
  using L = qv::log::Level;
  m.record(e);
  // The first failure of a run warns.
  EXPECT_EQ(levels(), (std::vector<L>{L::Warn}));
  m.record(e);
  m.record(e);
  // Later failures in the same run log only at debug.
  EXPECT_EQ(levels(), (std::vector<L>{L::Debug, L::Debug}));

  fs::remove(blocker);
  // With the file gone the append succeeds, logs nothing and clears the failure flag.
  m.record(e);
  EXPECT_TRUE(levels().empty());
  EXPECT_EQ(events(), std::vector<HealthEvent>{e});
  block();
  m.record(e);
  // A failure after a success warns again.
  EXPECT_EQ(levels(), (std::vector<L>{L::Warn}));
}

TEST_F(Monitor, WithoutAHealthFolderEventsAreDropped) {
  qv::log::Capture capture(qv::log::LevelFilter::Debug);
  // No store: record drops every event without logging.
  HealthMonitor m(HealthConfig{}, std::nullopt);
  m.session_started("s1", kT0);
  fail_twice(m, Item::Channel, kJudge);
  m.session_ended(std::nullopt, kJudge + 1s);
  // The last issue is still kept in memory.
  EXPECT_EQ(m.last_issue(), (LastIssue{IssueCause::Channel, kJudge + 1s, 1}));
  EXPECT_TRUE(capture.records().empty());
  // Nothing was written to the fixture's folder.
  EXPECT_FALSE(fs::exists(store_.dir));
}

}  // namespace
