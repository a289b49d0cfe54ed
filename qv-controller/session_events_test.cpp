#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"
#include "qv-controller/controller_test_util.h"
#include "qv-phone/battery.h"

namespace qv::controller::testing {
namespace {

using Outcome = RecheckOutcome;

// A controller (not running) with session number 2 on phone A, whose monitor judges from the session's
// start (no grace period). The next re-check is an hour away.
class SessionEvents : public ControllerTest {
 protected:
  Controller& with_session() {
    ControllerConfig cfg = config();
    cfg.health.grace = 0s;
    Controller& ctl = make(std::move(cfg));
    ctl.devices = {phone("A", 1)};
    ctl.session = fake_session("A", 1, script_);
    ctl.session_counter = 2;
    ctl.health.session_started("s", time_->wall_now());
    ctl.session->next_recheck = time_->now() + 1h;
    return ctl;
  }
  void handle(SessionEvent event) { block_on(handle_session_event(c(), std::move(event), events_)); }
  Session& s() { return *c().session; }
  MonoTime now() const { return time_->now(); }

  static SessionEvent metrics(std::optional<bool> exit, std::uint64_t session = 2) {
    auto m = std::make_unique<phone_api::PhoneMetrics>();
    m->service = "Quorvanta-metrics";
    m->version = 1;
    m->exitOK = exit;
    return SessionEvent::Metrics{session, std::move(m)};
  }
  static SessionEvent recheck(Outcome outcome, std::uint64_t session = 2) {
    SessionEvent::Recheck r{std::move(outcome), session};
    return SessionEvent(std::move(r));
  }
  static ipc::UsbDetails details(std::optional<std::uint8_t> level) {
    ipc::UsbDetails d;
    d.model = "iPhone14,2";
    if (level) {
      d.battery.emplace();
      d.battery->level = level;
    }
    return d;
  }

  std::shared_ptr<BackendScript> script_ = std::make_shared<BackendScript>();
  SessionEventSender events_ = async::channel<SessionEvent>(kSessionEventCapacity).first;
};

TEST_F(SessionEvents, EventsOfAnOlderSessionOrOfNoneChangeNothing) {
  log::Capture capture(log::LevelFilter::Debug);
  with_session();
  s().channel_probe_in_flight = s().recheck_in_flight = s().latency_probe_in_flight = s().captive_probe_in_flight =
      true;
  s().exit_failed_once = true;
  s().channel_probe_failures = 1;
  const auto late = [] {
    std::vector<SessionEvent> v;
    v.emplace_back(SessionEvent::TaskEnded{1});
    v.emplace_back(SessionEvent::PhoneDnsChanged{1});
    v.emplace_back(metrics(false, 1));
    v.emplace_back(SessionEvent::ChannelProbe{1, false});
    v.push_back(recheck(Outcome::NoExit{}, 1));
    v.emplace_back(SessionEvent::Battery{1, details(80)});
    v.emplace_back(SessionEvent::Latency{1, std::nullopt});
    v.emplace_back(SessionEvent::Captive{1, true});
    return v;
  };
  for (auto& e : late()) handle(std::move(e));
  ASSERT_TRUE(c().session);
  EXPECT_TRUE(s().channel_probe_in_flight && s().recheck_in_flight && s().latency_probe_in_flight &&
              s().captive_probe_in_flight);  // a late Captive does not clear the new session's flag
  EXPECT_TRUE(s().exit_failed_once);
  EXPECT_EQ(s().channel_probe_failures, 1u);
  EXPECT_EQ(s().next_recheck, now() + 1h);
  EXPECT_FALSE(s().phone_exit);
  EXPECT_FALSE(c().metrics.frame);
  EXPECT_FALSE(c().battery_details);
  EXPECT_TRUE(script_->taken().empty());
  EXPECT_TRUE(capture.records().empty());

  // With no session at all, the current number changes nothing either.
  block_on(teardown(c(), std::nullopt));
  const auto before = recorded();
  for (auto& e : late()) {
    std::visit(
        [](auto& k) {
          if constexpr (requires { k.session; }) k.session = 2;
        },
        e.kind);
    handle(std::move(e));
  }
  EXPECT_EQ(recorded(), before);
  EXPECT_FALSE(c().next_connect_attempt);
  EXPECT_FALSE(c().last_error);
}

// What ends the session: the phone's side changed (teardown, no detail, reconnect) or a re-check failed
// (release with the reason).
TEST_F(SessionEvents, ThePhonesSideChangingEndsTheSession) {
  struct Case {
    const char* name;
    std::function<SessionEvent()> event;
    bool auto_connect;
    log::Level level;
    std::string line;
    std::optional<std::string> detail;
    std::optional<ipc::ErrorReason> last_error;
    std::optional<Duration> connect_after;  // none: no connect armed
  };
  const std::vector<Case> cases = {
      {"watch ended", [] { return SessionEvent(SessionEvent::TaskEnded{2}); }, true, log::Level::Info,
       "phone session ended; rebuilding", std::nullopt, std::nullopt, 0s},
      {"watch ended, auto-connect off", [] { return SessionEvent(SessionEvent::TaskEnded{2}); }, false,
       log::Level::Info, "phone session ended; rebuilding", std::nullopt, std::nullopt, std::nullopt},
      {"DNS switch changed", [] { return SessionEvent(SessionEvent::PhoneDnsChanged{2}); }, false, log::Level::Info,
       "phone DNS setting changed; rebuilding", std::nullopt, std::nullopt, 0s},
      {"new app session", [] { return recheck(Outcome::SessionChanged{}); }, true, log::Level::Info,
       "phone session changed; rebuilding", std::nullopt, std::nullopt, 0s},
      {"app too old", [] { return recheck(Outcome::Failed{ipc::ErrorReason(ipc::ErrorCode::PhoneTooOld)}); }, true,
       log::Level::Warn, "health check failed: PhoneTooOld; releasing the session", "released phoneTooOld",
       ipc::ErrorReason(ipc::ErrorCode::PhoneTooOld), 2s},
      {"hello timed out", [] { return recheck(Outcome::Failed{ipc::ErrorReason(ipc::ErrorCode::Timeout)}); }, true,
       log::Level::Warn, "health check failed: Timeout; releasing the session", "released timeout",
       ipc::ErrorReason(ipc::ErrorCode::Timeout), 2s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log::Capture capture(log::LevelFilter::Info);
    script_ = std::make_shared<BackendScript>();
    with_session();
    c().settings.stored.auto_connect = k.auto_connect;
    c().connect_requested = true;  // the user's wish while auto-connect is off
    const MonoTime t = now();
    handle(k.event());
    EXPECT_FALSE(c().session);
    EXPECT_EQ(script_->taken(), std::vector<std::string>{"stop"});
    EXPECT_TRUE(capture.contains(k.level, k.line));
    ASSERT_FALSE(recorded().empty());
    EXPECT_EQ(recorded().back(), event(ipc::EventKind::TunnelStopped, k.detail));
    EXPECT_EQ(c().last_error, k.last_error);
    EXPECT_EQ(c().failures, k.last_error ? 1u : 0u);
    EXPECT_EQ(c().next_connect_attempt, k.connect_after ? std::optional<MonoTime>(t + *k.connect_after) : std::nullopt);
    EXPECT_EQ(c().connect_requested, k.auto_connect || k.line != "phone session ended; rebuilding");
    built_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

// A session that ends before its checks can have reached their first verdict did not succeed: whether the
// phone's side ended it or a failed check released it, the back-off counts on from the failures before
// it, and the status says why it waits. One that lived longer rebuilds at once, or is released with the
// first delay.
TEST_F(SessionEvents, ASessionThatEndsSoonBacksOffFromTheFailuresBeforeIt) {
  const ipc::ErrorReason changed(ipc::ErrorCode::SessionChanged);
  const ipc::ErrorReason timeout(ipc::ErrorCode::Timeout);
  struct Case {
    const char* name;
    std::function<SessionEvent()> event;
    Duration lived;
    std::optional<ipc::ErrorReason> last_error;
    std::uint32_t failures;
    Duration connect_after;
  };
  const std::vector<Case> cases = {
      {"watch ended at 5 s", [] { return SessionEvent(SessionEvent::TaskEnded{2}); }, 5s, changed, 4, 16s},
      {"new app session at 5 s", [] { return recheck(Outcome::SessionChanged{}); }, 5s, changed, 4, 16s},
      {"released at 5 s", [] { return recheck(Outcome::Failed{ipc::ErrorReason(ipc::ErrorCode::Timeout)}); }, 5s,
       timeout, 4, 16s},
      {"second exit failure at 5 s", [] { return recheck(Outcome::NoExit{}); }, 5s,
       ipc::ErrorReason(ipc::ErrorCode::NoExit), 4, 16s},
      {"watch ended at 20 s", [] { return SessionEvent(SessionEvent::TaskEnded{2}); }, 20s, std::nullopt, 0, 0s},
      {"released at 20 s", [] { return recheck(Outcome::Failed{ipc::ErrorReason(ipc::ErrorCode::Timeout)}); }, 20s,
       timeout, 1, 2s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    script_ = std::make_shared<BackendScript>();
    with_session();
    c().usbmux_listening = true;
    s().start = SessionStart{now() - k.lived, 3};
    s().exit_failed_once = true;  // a NoExit releases at once
    handle(k.event());
    EXPECT_FALSE(c().session);
    EXPECT_EQ(c().last_error, k.last_error);
    EXPECT_EQ(c().failures, k.failures);
    EXPECT_EQ(c().next_connect_attempt, now() + k.connect_after);
    if (k.last_error) {
      EXPECT_EQ(build_status(c()).state, ipc::PhoneState(ipc::PhoneState::Retrying{*k.last_error}));
    }
    built_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

// A DNS switch is the user's own act on the phone: the session is rebuilt at once and nothing counts as
// failed, however soon it comes, unless it comes again that soon in the session that the last switch
// started. Nor does it forgive: a session that it ends quickly hands the failures it started with to the
// next, so that quick ends of every kind, in any order, climb one back-off (2, 4, 8, 16, 30 s). Each case
// starts after `refused` refused hellos; every session is kept by the connect's own bookkeeping.
TEST_F(SessionEvents, QuickEndsOfEveryKindClimbOneBackOff) {
  const ipc::ErrorReason changed(ipc::ErrorCode::SessionChanged);
  enum class End { Switch, TaskEnd };
  struct Step {
    End end;
    Duration lived;
  };
  struct Case {
    const char* name;
    std::uint32_t refused;
    std::vector<Step> steps;
    std::uint32_t failures;  // what the last end leaves
    Duration retry_in;
  };
  const Step sw{End::Switch, 1s}, te{End::TaskEnd, 1s};
  std::vector<Step> in_turn;
  for (int i = 0; i < 5; ++i) in_turn.insert(in_turn.end(), {sw, te});
  const std::vector<Case> cases = {
      {"switch then task end", 2, {sw, te}, 3, 8s},
      {"task end then switch", 0, {te, sw}, 1, 0s},
      {"task end, switch, task end", 0, {te, sw, te}, 2, 4s},
      {"switch and task end in turn, five times", 0, in_turn, 5, 30s},
      {"switch in a switch-started session", 2, {sw, sw}, 3, 8s},
      {"switch after refused hellos", 2, {{End::Switch, 5s}}, 2, 0s},
      {"switch past the window", 2, {{End::Switch, 20s}}, 0, 0s},
      {"switch past the window in a switch-started session", 2, {sw, {End::Switch, 20s}}, 0, 0s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    script_ = std::make_shared<BackendScript>();
    with_session();
    c().usbmux_listening = true;
    c().session.reset();
    c().failures = k.refused;
    for (const Step& step : k.steps) {
      if (c().next_connect_attempt) time_->advance(*c().next_connect_attempt - now());
      keep_session(c(), fake_session("A", 1, script_));
      const std::uint64_t number = ++c().session_counter;
      time_->advance(step.lived);
      if (step.end == End::Switch) {
        handle(SessionEvent::PhoneDnsChanged{number});
      } else {
        handle(SessionEvent::TaskEnded{number});
      }
      ASSERT_FALSE(c().session);
    }
    EXPECT_EQ(c().failures, k.failures);
    EXPECT_EQ(c().next_connect_attempt, now() + k.retry_in);
    // A back-off says why it waits; a rebuild at once has nothing to say.
    EXPECT_EQ(c().last_error, k.retry_in > 0s ? std::optional(changed) : std::nullopt);
    built_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

// A phone whose channel dies at once, under the default intervals: the first channel probe runs 5 s after
// the start and fails at its 2 s time-out, the second 5 s later likewise; the re-check they call for starts
// on the next tick and its hello times out after 5 s. That release, the first any check can make, counts
// as quick: the back-off goes on from the failure before the session instead of starting again at 2 s.
TEST_F(SessionEvents, AReleaseByTwoFailedChannelProbesUnderTheDefaultIntervalsBacksOff) {
  with_session();
  c().usbmux_listening = true;
  const MonoTime start = now();
  s().start = SessionStart{start, 1};
  for (const Duration failed_at : {7s, 12s}) {
    time_->advance(start + failed_at - now());
    handle(SessionEvent::ChannelProbe{2, false});
  }
  EXPECT_EQ(s().next_recheck, now());
  time_->advance(kTickPeriod + 5s);
  handle(recheck(Outcome::Failed{ipc::ErrorReason(ipc::ErrorCode::Timeout)}));
  EXPECT_FALSE(c().session);
  EXPECT_EQ(c().failures, 2u);
  EXPECT_EQ(c().next_connect_attempt, now() + 4s);
}

TEST_F(SessionEvents, TwoChannelProbeFailuresInARowPullTheRecheckForward) {
  with_session();
  const MonoTime planned = s().next_recheck;
  for (bool ok : {false, true, false}) {
    s().channel_probe_in_flight = true;
    handle(SessionEvent::ChannelProbe{2, ok});
    EXPECT_FALSE(s().channel_probe_in_flight);
  }
  EXPECT_EQ(s().next_recheck, planned);
  EXPECT_EQ(s().channel_probe_failures, 1u);

  time_->advance(1s);
  handle(SessionEvent::ChannelProbe{2, false});
  EXPECT_EQ(s().next_recheck, now());
  EXPECT_EQ(s().channel_probe_failures, 0u);
  // Channel probes do not feed the monitor.
  EXPECT_EQ(c().health.state(monitor::Item::Channel), ipc::ProbeStatus::Unknown);
}

TEST_F(SessionEvents, AnExitCheckFailureIsConfirmedBeforeTheSessionIsReleased) {
  log::Capture capture(log::LevelFilter::Info);
  with_session();
  const auto infos = [&] {
    int n = 0;
    for (const auto& r : capture.records()) {
      n += r.message == "exit check through the phone failed once; checking again";
    }
    return n;
  };
  const MonoTime t = now();
  s().recheck_in_flight = true;
  handle(recheck(Outcome::NoExit{}));
  EXPECT_FALSE(s().recheck_in_flight);
  EXPECT_TRUE(s().exit_failed_once);
  EXPECT_EQ(s().next_recheck, t + 5s);  // the confirming re-check

  time_->advance(5s);
  handle(recheck(Outcome::Reachable{}));
  EXPECT_FALSE(s().exit_failed_once);
  EXPECT_EQ(s().next_recheck, t + 5s);  // the earlier of the two
  handle(recheck(Outcome::NoExit{}));
  EXPECT_EQ(infos(), 2);
  ASSERT_TRUE(c().session);
  EXPECT_FALSE(c().last_error);
  // Both failures fed the tunnel item: failed, and the issue is open.
  EXPECT_EQ(c().health.state(monitor::Item::Tunnel), ipc::ProbeStatus::Failed);
  EXPECT_EQ(c().health.cause(), ipc::IssueCause::ComputerRelay);

  // A second NoExit in a row releases the session.
  handle(recheck(Outcome::NoExit{}));
  EXPECT_EQ(infos(), 2);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "health check failed: NoExit; releasing the session"));
  EXPECT_FALSE(c().session);
  EXPECT_EQ(script_->taken(), std::vector<std::string>{"stop"});
  EXPECT_EQ(c().last_error, ipc::ErrorReason(ipc::ErrorCode::NoExit));
  EXPECT_EQ(ipc::code_name(c().last_error->code()), "no_exit");
  EXPECT_EQ(c().failures, 1u);
  EXPECT_EQ(c().next_connect_attempt, now() + 2s);
  EXPECT_EQ(recorded().back(), event(ipc::EventKind::TunnelStopped, "released noExit", time_->wall_now()));
}

TEST_F(SessionEvents, AnExitFlagTurningFalsePullsTheRecheckForwardAtMostEvery30s) {
  with_session();
  const MonoTime t0 = now();
  const MonoTime planned = s().next_recheck;
  const auto frame = [&](std::optional<bool> exit) {
    time_->advance(2s);
    handle(metrics(exit));
    EXPECT_EQ(s().phone_exit, exit);
    ASSERT_TRUE(c().metrics.frame);
    EXPECT_EQ(c().metrics.frame->exit_ok, exit);
  };
  frame(true);
  EXPECT_EQ(s().next_recheck, planned);
  frame(false);  // turned false: the re-check comes on the next tick
  EXPECT_EQ(s().next_recheck, t0 + 4s);
  EXPECT_EQ(s().last_metrics_recheck, t0 + 4s);
  s().next_recheck = planned;  // as if that re-check had started
  frame(false);                // unchanged flag
  frame(true);
  frame(false);  // within 30 s of the first pull
  EXPECT_EQ(s().next_recheck, planned);
  EXPECT_EQ(s().last_metrics_recheck, t0 + 4s);

  // 30 s after the first pull, a flag that turns false again pulls it forward again.
  frame(true);
  time_->advance(20s);
  frame(false);
  EXPECT_EQ(now(), t0 + 34s);
  EXPECT_EQ(s().next_recheck, t0 + 34s);
}

TEST_F(SessionEvents, ALatencyWithoutRoundTripFailsTheChannelAndKeepsTheLastTime) {
  with_session();
  s().latency_probe_in_flight = true;
  handle(SessionEvent::Latency{2, std::chrono::milliseconds(40)});
  EXPECT_FALSE(s().latency_probe_in_flight);
  EXPECT_EQ(c().health.snapshot().channel_rtt, 40);
  EXPECT_EQ(c().health.state(monitor::Item::Channel), ipc::ProbeStatus::Ok);

  handle(SessionEvent::Latency{2, std::nullopt});
  handle(SessionEvent::Latency{2, std::nullopt});
  EXPECT_EQ(c().health.snapshot().channel_rtt, 40);
  EXPECT_EQ(c().health.state(monitor::Item::Channel), ipc::ProbeStatus::Failed);
  EXPECT_EQ(c().health.cause(), ipc::IssueCause::Channel);
}

TEST_F(SessionEvents, CaptiveResultsScheduleTheNextProbe) {
  with_session();
  // ok while healthy: 15 s; a failure: 3 s; while the tunnel item is failed or an issue is open, every
  // result: 3 s; the third ok repairs the item and ends the issue: 15 s again.
  const std::vector<std::pair<bool, Duration>> steps = {{true, 15s}, {false, 3s}, {false, 3s},
                                                        {true, 3s},  {true, 3s},  {true, 15s}};
  for (const auto& [ok, next] : steps) {
    time_->advance(1s);
    s().captive_probe_in_flight = true;
    handle(SessionEvent::Captive{2, ok});
    EXPECT_FALSE(s().captive_probe_in_flight);
    EXPECT_EQ(s().next_captive_probe, now() + next) << "after ok=" << ok;
  }
  EXPECT_FALSE(c().health.cause());
  ASSERT_TRUE(c().health.last_issue());
  EXPECT_EQ(c().health.last_issue()->cause, ipc::IssueCause::ComputerRelay);
}

TEST_F(SessionEvents, BatteryDetailsAreKeptAndTheirReportGoesToThePhone) {
  with_session();
  auto [tx, reports] = async::watch<battery::ReportSlot>(std::nullopt);
  s().battery.emplace(std::move(tx), async::JoinHandle<void>());

  handle(SessionEvent::Battery{2, details(80)});
  EXPECT_EQ(c().battery_details, details(80));
  ASSERT_TRUE(reports.has_changed());
  const battery::ReportSlot sent = reports.borrow_and_update();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->level, 80);

  // Facts without a battery part are kept but make no report; no facts at all forget the old ones.
  handle(SessionEvent::Battery{2, details(std::nullopt)});
  EXPECT_EQ(c().battery_details, details(std::nullopt));
  handle(SessionEvent::Battery{2, std::nullopt});
  EXPECT_FALSE(c().battery_details);
  EXPECT_FALSE(reports.has_changed());
}

}  // namespace
}  // namespace qv::controller::testing
