// The battery poller and reporter against the phone simulator (lockdown, and port 8091). Linux only:
// elsewhere the simulator does not start and these skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/co_test.h"
#include "qv-base/json.h"
#include "qv-base/log.h"
#include "qv-phone/battery.h"
#include "qv-link/mux_test_support.h"
#include "qv-link/phone.h"
#include "testing/support/phonesim.h"

namespace {

namespace battery = qv::battery;
using qv::async::awaitable;
using qv::mux::test::run;
using qv::testing::PhoneSim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#define START_SIM(sim, scenario)                             \
  auto sim##_started = PhoneSim::start(scenario);            \
  if (!sim##_started) GTEST_SKIP() << sim##_started.error(); \
  PhoneSim& sim = **sim##_started

constexpr const char* kScenario = R"({"phones":[{"serial":"S1","device_id":1,"pair_record":false,
                                      "services":["battery"]}]})";

qv::phone::PhoneTarget target_of(const PhoneSim& sim) {
  return {"S1", 1, qv::mux::Endpoint(asio::ip::address_v4::loopback(), sim.usbmuxd_port())};
}

void control(PhoneSim& sim, const std::string& command) {
  auto r = sim.control(command);
  EXPECT_TRUE(r) << r.error();
}

// The port's recorded state: {"connections": n, "open": n, "reports": [...]}.
qv::json::Value state_of(PhoneSim& sim) {
  auto r = sim.control(R"({"cmd":"state","serial":"S1","service":"battery"})");
  if (!r) return {};
  const auto* s = r->find("state");
  return s ? *s : qv::json::Value();
}

std::size_t reports_in(const qv::json::Value& state) {
  const auto* reports = state.find("reports");
  return reports && reports->as_array() ? reports->as_array()->size() : 0;
}

// Waits until the port has recorded `n` reports; the state then, or null after 10 s.
awaitable<qv::json::Value> wait_for_reports(PhoneSim& sim, std::size_t n) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    auto state = state_of(sim);
    if (reports_in(state) >= n) co_return state;
    co_await qv::async::sleep(20ms);
  }
  co_return qv::json::Value();
}

battery::BatteryReport report(std::int64_t level) {
  battery::BatteryReport r;
  r.level = level;
  r.charging = false;
  r.sims = std::vector<qv::ipc::SimInfo>{{"com.example.carrier", "262", "01"}};
  return r;
}

const qv::json::Value& report_entry(const qv::json::Value& state, std::size_t i) {
  return (*state.find("reports")->as_array())[i];
}

// Reports arrive as lines on one held connection; a stalled port takes nothing until it reads again.
TEST(BatteryReporterSim, DeliversOnOneConnection) {
  START_SIM(sim, kScenario);
  run([&]() -> awaitable<void> {
    auto reporter = battery::start_reporter(co_await asio::this_coro::executor, target_of(sim));
    reporter.publish(report(41));
    auto state = co_await wait_for_reports(sim, 1);
    CO_ASSERT_EQ(reports_in(state), 1u);
    auto line = battery::encode_report(report(41));
    CO_ASSERT_TRUE(line);
    line->pop_back();
    EXPECT_EQ(*report_entry(state, 0).find("line")->as_string(), *line);

    control(sim, R"({"cmd":"phone","serial":"S1","set":{"battery_report":{"stall":true}}})");
    reporter.publish(report(42));
    co_await qv::async::sleep(200ms);
    EXPECT_EQ(reports_in(state_of(sim)), 1u);
    control(sim, R"({"cmd":"phone","serial":"S1","set":{"battery_report":{"stall":false}}})");
    state = co_await wait_for_reports(sim, 2);
    CO_ASSERT_EQ(reports_in(state), 2u);
    EXPECT_EQ(report_entry(state, 1).find("report")->find("level")->as_i64(), 42);
    EXPECT_EQ(report_entry(state, 1).find("connection")->as_i64(), 1);
    EXPECT_EQ(state.find("connections")->as_i64(), 1);
  });
}

// A refused port is tried again after the first back-off step (2 s, in real time), with the newest
// report, and the run of failures is logged once at INFO.
TEST(BatteryReporterSim, RefusedPortIsRetriedAfterTwoSeconds) {
  START_SIM(sim, kScenario);
  control(sim, R"({"cmd":"port","serial":"S1","port":8091,"mode":"refuse"})");
  qv::log::Capture capture(qv::log::LevelFilter::Debug);
  run([&]() -> awaitable<void> {
    auto reporter = battery::start_reporter(co_await asio::this_coro::executor, target_of(sim));
    reporter.publish(report(10));
    while (!capture.contains(qv::log::Level::Info, "battery report not delivered: phone service not ready"))
      co_await qv::async::sleep(10ms);
    const auto failed_at = Clock::now();
    control(sim, R"({"cmd":"port","serial":"S1","port":8091,"mode":"normal"})");
    reporter.publish(report(11));
    auto state = co_await wait_for_reports(sim, 1);
    CO_ASSERT_EQ(reports_in(state), 1u);
    const auto waited = Clock::now() - failed_at;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 4s);
    EXPECT_EQ(report_entry(state, 0).find("report")->find("level")->as_i64(), 11);
  });
  EXPECT_EQ(capture.records().size(), 1u);
}

// The session's poller over the real device-facts query: the facts arrive on the channel, and the task
// keeps the relay session between polls, so the phone sees one lockdown session and then only IORegistry.
TEST(BatteryPollerSim, KeepsTheRelaySessionBetweenPolls) {
  START_SIM(sim, R"({"phones":[{"serial":"S1","device_id":1,"services":["lockdown"],"certs":{"key_type":"ec"}}]})");
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = qv::async::channel<battery::DetailsMessage>(battery::kDetailsCapacity);
    battery::PollerConfig config;
    config.period = 20ms;
    auto task = qv::async::AbortOnDrop<void>(
        qv::async::spawn(ex, battery::details_task(target_of(sim), std::move(tx), config)));
    for (int i = 0; i < 3; ++i) {
      auto m = co_await qv::async::timeout(10s, rx.recv());
      CO_ASSERT_TRUE(m && *m);
      const battery::DetailsMessage& facts = **m;
      CO_ASSERT_TRUE(facts);
      EXPECT_EQ(facts->model, "iPhone14,2");
      EXPECT_TRUE(facts->battery);
    }
  });
  auto state = sim.control(R"({"cmd":"state","serial":"S1","service":"lockdown"})");
  ASSERT_TRUE(state) << state.error();
  std::vector<std::string> names;
  for (const auto& e : *state->find("state")->find("requests")->as_array())
    names.push_back(*e.find("request")->find("Request")->as_string());
  ASSERT_GE(names.size(), 11u);  // a poll may have started before the task was aborted
  EXPECT_EQ(std::count(names.begin(), names.end(), "StartSession"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "IORegistry"),
            static_cast<long>(names.size()) - 8);  // StartSession, 5 GetValue, StartService, StopSession
}

}  // namespace
