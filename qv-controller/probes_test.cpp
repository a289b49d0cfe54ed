/*
 * Tests when schedule_probes starts each probe and what each probe task reports. WithEvents gives
 * every test a session-event channel whose receiver is read with a 10 s limit. ProbeScheduling
 * gives the controller a fake session numbered 3 and moves the fake monotonic clock with at().
 * ProbeTasks runs the channel, latency and captive tasks against a one-connection loopback server.
 * Recheck runs recheck_task against a phone simulator scenario and skips itself where the
 * simulator cannot start.
 */
#include "qv-controller/probes.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv-controller/controller_state.h"
#include "qv-controller/controller_test_util.h"
#include "testing/support/phonesim.h"

namespace qv::controller::testing {
namespace {

using asio::experimental::as_tuple;
using Outcome = RecheckOutcome;

// Session events arrive here.
class WithEvents : public ControllerTest {
 protected:
  // Both a passed 10 s limit and an empty receive give nullopt, so a test that expects an event
  // fails its assertion instead of hanging.
  std::optional<SessionEvent> next_event() {
    auto e = block_on(async::timeout(10s, rx_.recv()));
    if (!e || !*e) return std::nullopt;
    return std::move(**e);
  }
  // The channel is declared before the two references bound to its halves, so it is constructed
  // first.
  std::pair<async::Sender<SessionEvent>, async::Receiver<SessionEvent>> channel_ =
      async::channel<SessionEvent>(kSessionEventCapacity);
  SessionEventSender& events_ = channel_.first;
  async::Receiver<SessionEvent>& rx_ = channel_.second;
};

// ---- Scheduling ----

// A session number 3 as the connect sequence leaves it: the captive probe due at once, the latency probe
// in 3 s, the channel probe in 5 s, the re-check in 60 s. The probe relay's port and usbmuxd refuse
// connections, so the round trips and the hello fail at once.
class ProbeScheduling : public WithEvents {
 protected:
  // The probe relay points at a closed endpoint and usbmuxd refuses connections, so every round
  // trip and hello fails at once. session_counter = 3 is the number the events must carry.
  Controller& with_session() {
    ControllerConfig cfg = config();
    cfg.health.grace = 0s;
    cfg.exit_check = exit_;
    cfg.captive_probe = captive_;
    Controller& ctl = make(std::move(cfg));
    ctl.session = fake_session("A", 1, std::make_shared<BackendScript>());
    ctl.session->probe_relay = forwarder::ForwarderHandle(closed_endpoint().port(), async::CancellationToken());
    ctl.session_counter = 3;
    ctl.health.session_started("s", time_->wall_now());
    Session& s = *ctl.session;
    t0_ = time_->now();
    s.next_captive_probe = t0_;
    s.next_latency_probe = t0_ + 3s;
    s.next_channel_probe = t0_ + 5s;
    s.next_recheck = t0_ + 60s;
    return ctl;
  }
  void schedule() { schedule_probes(c(), events_); }
  Session& s() { return *c().session; }
  // This moves the fake clock by the difference to t0 + since_start, so calls must use
  // non-decreasing times. Each call then schedules once, the way a tick would.
  void at(Duration since_start) {
    time_->advance(t0_ + since_start - time_->now());
    schedule();
  }

  std::shared_ptr<ScriptedExit> exit_ = std::make_shared<ScriptedExit>(true);
  std::shared_ptr<ScriptedCaptive> captive_ = std::make_shared<ScriptedCaptive>(true);
  MonoTime t0_;
};

// No event is handled inside the loop, so each flag stays set once raised. The first time a flag
// is seen set is therefore that probe's only start. The next due times are each start plus its
// interval: latency 3 + 3 = 6 s, channel 5 + 5 = 10 s and re-check 60 + 60 = 120 s.
TEST_F(ProbeScheduling, AfterConnectEachProbeStartsOnItsOwnClock) {
  make();
  schedule();  // no session: nothing starts
  EXPECT_EQ(rx_.size(), 0u);

  with_session();
  std::map<std::string, Duration> started;
  const auto note = [&](const char* name, bool in_flight) {
    if (in_flight && !started.contains(name)) started[name] = time_->now() - t0_;
  };
  for (Duration t = 0s; t <= 61s; t += kTickPeriod) {
    at(t);
    note("captive", s().captive_probe_in_flight);
    note("latency", s().latency_probe_in_flight);
    note("channel", s().channel_probe_in_flight);
    note("recheck", s().recheck_in_flight);
  }
  EXPECT_EQ(started,
            (std::map<std::string, Duration>{{"captive", 0s}, {"latency", 3s}, {"channel", 5s}, {"recheck", 60s}}));
  EXPECT_EQ(s().next_latency_probe, t0_ + 6s);
  EXPECT_EQ(s().next_channel_probe, t0_ + 10s);
  EXPECT_EQ(s().next_recheck, t0_ + 120s);

  // Each probe sent exactly one event with the session's number.
  std::map<std::size_t, int> kinds;
  for (int i = 0; i < 4; ++i) {
    auto e = next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->session(), 3u);
    ++kinds[e->kind.index()];
    if (auto* r = std::get_if<SessionEvent::Recheck>(&e->kind)) {
      ASSERT_TRUE(r->outcome.is<Outcome::Failed>());
      // NoUsbService comes from the refused usbmuxd connection during the hello.
      EXPECT_EQ(std::get<Outcome::Failed>(r->outcome.kind).reason, ipc::ErrorReason(ipc::ErrorCode::NoUsbService));
    } else if (auto* l = std::get_if<SessionEvent::Latency>(&e->kind)) {
      EXPECT_FALSE(l->rtt);
    } else if (auto* p = std::get_if<SessionEvent::ChannelProbe>(&e->kind)) {
      EXPECT_FALSE(p->ok);
    } else if (auto* k = std::get_if<SessionEvent::Captive>(&e->kind)) {
      EXPECT_TRUE(k->ok);
    }
  }
  EXPECT_EQ(kinds.size(), 4u);
  EXPECT_EQ(exit_->runs, 0);  // the hello failed, so no exit check
  EXPECT_EQ(captive_->runs, 1);
}

// At 6.5 s the latency probe is due again but still in flight, so its due time stays at 6 s.
TEST_F(ProbeScheduling, AProbeInFlightIsNotStartedAgainUntilItsResultIsHandled) {
  with_session();
  at(3s);
  ASSERT_TRUE(s().latency_probe_in_flight);
  EXPECT_EQ(s().next_latency_probe, t0_ + 6s);
  at(6500ms);  // due, but still in flight
  EXPECT_EQ(s().next_latency_probe, t0_ + 6s);

  // The result is handled at 7 s; the next tick starts the next probe.
  std::optional<SessionEvent> latency;
  // The captive probe started at 0 s may report first, so other kinds of event are skipped until
  // the latency result arrives.
  while (!latency) {
    auto e = next_event();
    ASSERT_TRUE(e);
    if (e->is<SessionEvent::Latency>()) latency = std::move(e);
  }
  at(7s);
  block_on(handle_session_event(c(), std::move(*latency), events_));
  EXPECT_FALSE(s().latency_probe_in_flight);
  // The first scheduling after the result is handled starts the probe again. It counts from that
  // start, 7.25 + 3 = 10.25 s, not from the missed 6 s due time.
  at(7250ms);
  EXPECT_TRUE(s().latency_probe_in_flight);
  EXPECT_EQ(s().next_latency_probe, t0_ + 10250ms);
}

// Two failing tunnel samples put the tunnel item into Failed. The next schedule at t0 then pulls
// the captive probe from 12 s in to 0 + 3 s.
TEST_F(ProbeScheduling, ACaptiveProbeIsBroughtForwardWhileTheTunnelFails) {
  Controller& ctl = with_session();
  s().next_captive_probe = t0_ + 12s;
  for (int i = 0; i < 2; ++i) {
    ctl.health.apply_transitions(ctl.health.sample(monitor::Item::Tunnel, false, time_->wall_now()));
  }
  ASSERT_EQ(ctl.health.state(monitor::Item::Tunnel), ipc::ProbeStatus::Failed);

  schedule();
  EXPECT_EQ(s().next_captive_probe, t0_ + 3s);
  EXPECT_FALSE(s().captive_probe_in_flight);
  at(3s);
  EXPECT_TRUE(s().captive_probe_in_flight);
  ASSERT_TRUE(eventually([&] { return captive_->runs == 1; }));
  // In flight: nothing more happens until its result is handled.
  at(6s);
  at(9s);
  EXPECT_EQ(s().next_captive_probe, t0_ + 3s);
  // The pause gives a wrongly spawned second task time to run before the run count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(captive_->runs, 1);
}

// ---- The probe tasks ----

// A loopback server for one connection: it reads what the client sends first, waits `delay`, writes
// `reply` and closes.
class OnceServer {
 public:
  // The acceptor binds port 0 on loopback and port_ is read from it before it is moved into the
  // serve task. This depends on the declaration order acceptor_, port_, task_.
  OnceServer(async::Executor ex, std::string reply, Duration delay)
      : acceptor_(async::io_executor(ex), {asio::ip::make_address_v4("127.0.0.1"), 0}),
        port_(acceptor_.local_endpoint().port()),
        task_(async::spawn(ex, serve(std::move(acceptor_), std::move(reply), delay))) {}
  std::uint16_t port() const { return port_; }

 private:
  // It serves one connection only. Any accept or read error ends the task without a reply, so the
  // client sees the connection close.
  static awaitable<void> serve(asio::ip::tcp::acceptor acceptor, std::string reply, Duration delay) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    char buf[2048];
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
    co_await async::sleep(delay);
    co_await asio::async_write(socket, asio::buffer(reply), as_tuple(asio::use_awaitable));
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  async::AbortOnDrop<void> task_;
};

using ProbeTasks = WithEvents;

// Two cases: an immediate reply with a 2 s limit must be answered, and a reply delayed 600 ms
// against a 150 ms limit must not be.
TEST_F(ProbeTasks, ARoundTripSlowerThanTheTimeOutFailsBothProbes) {
  const std::string accepted("\x05\x00", 2);
  struct Case {
    Duration delay;
    Duration timeout;
    bool answered;
  };
  for (const Case& k : {Case{0ms, 2s, true}, Case{600ms, 150ms, false}}) {
    OnceServer channel(runtime_.executor(), accepted, k.delay);
    block_on(channel_probe_task(k.timeout, events_, 5, channel.port()));
    auto e = next_event();
    ASSERT_TRUE(e && e->is<SessionEvent::ChannelProbe>());
    EXPECT_EQ(e->session(), 5u);
    EXPECT_EQ(std::get<SessionEvent::ChannelProbe>(e->kind).ok, k.answered);

    OnceServer latency(runtime_.executor(), accepted, k.delay);
    block_on(latency_probe_task(k.timeout, events_, 5, latency.port()));
    e = next_event();
    ASSERT_TRUE(e && e->is<SessionEvent::Latency>());
    const auto rtt = std::get<SessionEvent::Latency>(e->kind).rtt;
    EXPECT_EQ(rtt.has_value(), k.answered);
    if (rtt) {
      // An answered latency probe must report a round trip below its own time-out.
      EXPECT_LT(*rtt, k.timeout);
    }
    EXPECT_EQ(rx_.size(), 0u);  // exactly one event each
  }
}

// A 200 page with the expected body reports ok. A 302 redirect to a portal reports not ok.
TEST_F(ProbeTasks, TheCaptiveProbeReportsWhatThePageSaid) {
  struct Case {
    std::string reply;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<HTML><BODY>Success</BODY></HTML>", true},
      {"HTTP/1.0 302 Found\r\nLocation: http://portal.test/\r\n\r\n", false},
  };
  for (const Case& k : cases) {
    OnceServer page(runtime_.executor(), k.reply, 0ms);
    exit_check::CaptiveConfig config;
    config.host = "127.0.0.1";
    config.timeout = 2s;
    config.port = page.port();
    auto probe = std::make_shared<exit_check::HttpCaptiveProbe>(config);
    block_on(captive_probe_task(probe, events_, 9));
    auto e = next_event();
    ASSERT_TRUE(e && e->is<SessionEvent::Captive>());
    EXPECT_EQ(e->session(), 9u);
    EXPECT_EQ(std::get<SessionEvent::Captive>(e->kind).ok, k.ok);
  }
}

// The re-check against the phone simulator's companion app (skipped where the simulator cannot run).
constexpr const char* kSession = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// Three phones: SAME greets with kSession, SILENT never answers the hello, and V2 greets with
// protocol version 2, which the tests expect to be rejected as PhoneTooOld.
constexpr const char* kRecheckScenario = R"({"phones":[
  {"serial":"SAME","device_id":1,"pair_record":false,"app":{"session":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}},
  {"serial":"SILENT","device_id":2,"pair_record":false,"app":{"hello_mode":"silent"}},
  {"serial":"V2","device_id":3,"pair_record":false,"app":{"hello":{"protocolVersion":2}}}
]})";

class Recheck : public WithEvents {
 protected:
  // GTEST_SKIP in SetUp skips the test body when the simulator fails to start, and reports its
  // error.
  void SetUp() override {
    WithEvents::SetUp();
    auto sim = qv::testing::PhoneSim::start(kRecheckScenario);
    if (!sim) GTEST_SKIP() << sim.error();
    sim_ = std::move(*sim);
  }
  phone::PhoneTarget target(const std::string& serial, std::uint32_t id) const {
    return phone::PhoneTarget(serial, id, mux::Endpoint{asio::ip::make_address_v4("127.0.0.1"), sim_->usbmuxd_port()});
  }
  // Every re-check runs as session 4 with kSession as the expected id. If no Recheck event
  // arrives, the expectation above has already failed and NoExit is returned only so the caller
  // has a value.
  Outcome recheck(const std::string& serial, std::uint32_t id, const std::shared_ptr<ScriptedExit>& exit,
                  Duration hello_timeout = 5s) {
    phone::HelloOptions hello;
    hello.timeout = hello_timeout;
    block_on(recheck_task(events_, 4, target(serial, id), kSession, 1081, exit, hello));
    auto e = next_event();
    EXPECT_TRUE(e && e->is<SessionEvent::Recheck>());
    EXPECT_EQ(rx_.size(), 0u);
    if (!e || !e->is<SessionEvent::Recheck>()) return Outcome::NoExit{};
    EXPECT_EQ(e->session(), 4u);
    return std::get<SessionEvent::Recheck>(std::move(e->kind)).outcome;
  }
  // Any outcome other than Failed maps to Internal, so comparing against a real error code fails.
  static ipc::ErrorCode failed(const Outcome& o) {
    return o.is<Outcome::Failed>() ? std::get<Outcome::Failed>(o.kind).reason.code() : ipc::ErrorCode::Internal;
  }

  std::unique_ptr<qv::testing::PhoneSim> sim_;
};

TEST_F(Recheck, TheSameSessionRunsTheExitCheckThroughTheProbeRelay) {
  auto exits = std::make_shared<ScriptedExit>(true);
  EXPECT_TRUE(recheck("SAME", 1, exits).is<Outcome::Reachable>());
  auto blocked = std::make_shared<ScriptedExit>(false);
  EXPECT_TRUE(recheck("SAME", 1, blocked).is<Outcome::NoExit>());
  EXPECT_EQ(exits->runs, 1);
  EXPECT_EQ(blocked->runs, 1);
}

TEST_F(Recheck, AnAppWithANewSessionIsReportedWithoutAnExitCheck) {
  // This gives the SAME phone's app a different session id, so its next hello no longer matches
  // kSession.
  ASSERT_TRUE(sim_->control(R"({"cmd":"phone","serial":"SAME","set":{"app":)"
                            R"({"session":"0B9C3A5E-1F2D-4C6B-8A7E-9D0F1E2A3B4C"}}})"));
  auto exit = std::make_shared<ScriptedExit>(true);
  EXPECT_TRUE(recheck("SAME", 1, exit).is<Outcome::SessionChanged>());
  EXPECT_EQ(exit->runs, 0);
}

TEST_F(Recheck, AHelloThatFailsIsTheReason) {
  auto exit = std::make_shared<ScriptedExit>(true);
  // SILENT with a 300 ms hello limit gives Timeout, and V2 gives PhoneTooOld. Neither reaches the
  // exit check.
  EXPECT_EQ(failed(recheck("SILENT", 2, exit, 300ms)), ipc::ErrorCode::Timeout);
  EXPECT_EQ(failed(recheck("V2", 3, exit)), ipc::ErrorCode::PhoneTooOld);
  EXPECT_EQ(exit->runs, 0);
}

}  // namespace
}  // namespace qv::controller::testing
