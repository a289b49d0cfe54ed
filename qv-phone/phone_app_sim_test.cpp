// The companion-app operations and the qv-probe commands against the phone simulator's app (Linux only;
// the tests skip where the simulator cannot run).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qv-base/co_test.h"
#include "qv-phone/fake_phone_test.h"
#include "qv-phone/phone_hello.h"
#include "qv-phone/phone_streams.h"
#include "testing/support/phonesim.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

using namespace std::chrono_literals;
using qv::SessionEvent;
using qv::async::awaitable;
using qv::test::error_of;
using qv::test::run;

// Phones 1 to 5, each with its own app.
constexpr const char* kAppScenario = R"({"phones":[
  {"serial":"GOOD","device_id":1,"pair_record":false,"app":{
     "watch":{"end_after":0.3},
     "status":{"interval":0.05,"count":8,"flip_after":3},
     "metrics":{"mode":"silent"}}},
  {"serial":"OLD","device_id":2,"pair_record":false,"app":{"hello_status":"404 Not Found"}},
  {"serial":"NOUDP","device_id":3,"pair_record":false,"app":{"hello":{"capabilities":["socks5-tcp"]}}},
  {"serial":"BROKEN","device_id":4,"pair_record":false,"app":{"hello_body":"{\"service\":"}},
  {"serial":"V2","device_id":5,"pair_record":false,"app":{"hello":{"protocolVersion":2}}}
]})";

// Each test starts its own simulator with the five-phone scenario.
class AppSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = qv::testing::PhoneSim::start(kAppScenario);
    // Skipping in SetUp keeps the test body from running with a null sim_.
    if (!sim) GTEST_SKIP() << sim.error();
    sim_ = std::move(*sim);
  }

  // The simulated usbmuxd port, through which both the library calls and qv-probe reach the
  // phones.
  std::uint16_t port() const { return sim_->usbmuxd_port(); }

  qv::json::Value app_state(const std::string& serial) {
    // Asks the simulator what the app of `serial` recorded; a failed query fails the test and
    // gives a null value.
    auto r = sim_->control(R"({"cmd":"state","service":"app","serial":")" + serial + "\"}");
    EXPECT_TRUE(r) << r.error();
    return r ? *r->find("state") : qv::json::Value();
  }

  struct Run {
    int status = -1;
    std::vector<std::string> lines;
  };

  // Runs qv-probe with `args` (the usbmuxd option added) and collects its output lines.
  Run probe([[maybe_unused]] const std::string& args) {
    Run run;
    const std::string tool = std::string(QV_BINARY_DIR) + "/testing/qv-probe/qv-probe";
    if (!std::filesystem::exists(tool)) {
      ADD_FAILURE() << "qv-probe not built: " << tool;
      return run;
    }
#ifndef _WIN32
    // stderr is merged into stdout, so error events are collected as lines too.
    const std::string command =
        tool + " " + args + " --usbmuxd 127.0.0.1:" + std::to_string(sim_->usbmuxd_port()) + " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return run;
    std::string line;
    // Bytes gather until a newline; a last line without one is not collected.
    for (int c; (c = std::fgetc(out)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      run.lines.push_back(line);
      line.clear();
    }
    const int status = ::pclose(out);
    // The exit code when the tool exited normally, otherwise -1, which is also the result where
    // nothing is run.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return run;
  }

  std::unique_ptr<qv::testing::PhoneSim> sim_;
};

qv::phone::PhoneTarget target(std::uint16_t usbmuxd_port, std::uint32_t device_id) {
  // No serial; the device id and the simulator's usbmuxd on loopback select the phone.
  return {"", device_id, {asio::ip::address_v4::loopback(), usbmuxd_port}};
}

awaitable<void> hellos(std::uint16_t port) {
  {
    auto good = co_await qv::phone::fetch_hello(target(port, 1));
    CO_ASSERT_TRUE(good);
    EXPECT_TRUE(qv::phone::check_phone_compatibility(*good));
    EXPECT_TRUE(qv::phone::has_capability(*good, qv::phone::kCapUdpOverUsb));
    EXPECT_TRUE(qv::phone_api::dns_enabled(*good));
  }
  // Phone 2 answers 404, which get_hello reports as PhoneTooOld.
  EXPECT_EQ(error_of(co_await qv::phone::fetch_hello(target(port, 2))), "phone app too old");
  auto no_udp = co_await qv::phone::fetch_hello(target(port, 3));
  CO_ASSERT_TRUE(no_udp);
  EXPECT_FALSE(qv::phone::has_capability(*no_udp, qv::phone::kCapUdpOverUsb));
  // Phone 4's body stops after `{"service":`, 11 bytes, so the JSON error points at byte 11.
  EXPECT_EQ(error_of(co_await qv::phone::fetch_hello(target(port, 4))), "json: unexpected end of input at byte 11");
}

TEST_F(AppSim, HelloOfCompatibleOldAndMalformedApps) {
  run(hellos(port()));

  struct Case {
    std::string args;
    int status;
    std::string output;  // a part of the one line written
  };
  // "hello 3" appears twice so that its one line is checked for two parts; phone 9 is not in the
  // scenario.
  const Case cases[] = {
      {"hello 1", 0, R"("check":"ok"})"},
      {"hello 2", 1, R"({"event":"error","error":"phone app too old"})"},
      {"hello 3", 1, R"("capabilities":["socks5-tcp"],)"},
      {"hello 3", 1, R"("check":"phone app too old"})"},
      {"hello 4", 1, R"({"event":"error","error":"json: )"},
      {"hello 5", 1, R"("check":"phone app incompatible"})"},
      {"hello 9", 1, R"({"event":"error","error":"phone service not ready"})"},
  };
  for (const Case& c : cases) {
    const Run r = probe(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // Each probe run must write exactly one line.
    ASSERT_EQ(r.lines.size(), 1u) << c.args;
    EXPECT_NE(r.lines[0].find(c.output), std::string::npos) << c.args << ": " << r.lines[0];
  }
}

// Holds the watch until the app ends it, then asks with an old session; gives the session id used.
awaitable<std::string> watches(std::uint16_t port) {
  auto hello = co_await qv::phone::fetch_hello(target(port, 1));
  if (!hello) co_return "(no hello)";
  // The scenario has the app end the watch after 0.3 s, so wait_closed should finish well inside 3
  // s.
  auto watch = co_await qv::phone::open_session_watch(target(port, 1), hello->sessionID, "Desk PC", std::nullopt);
  EXPECT_TRUE(watch);
  if (watch) {
    EXPECT_TRUE(co_await qv::async::timeout(3s, qv::phone::wait_closed(std::move(*watch))));
  }
  // A well-formed session id that is not the app's is refused.
  EXPECT_EQ(error_of(co_await qv::phone::open_session_watch(target(port, 1), "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                                                            std::nullopt, std::nullopt)),
            "phone session changed");
  co_return hello->sessionID;
}

TEST_F(AppSim, WatchEndedByTheApp) {
  qv::async::Runtime rt;
  const std::string session = rt.block_on(watches(port()));
  const qv::json::Value state = app_state("GOOD");
  // The app recorded both requests; the first must match the text the library builds for the same
  // session and name.
  const auto& requests = *state.find("watch_requests")->as_array();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[0].as_string(), qv::phone::build_watch_request(session, "Desk PC", std::nullopt));
  EXPECT_EQ(*state.find("watch_ends")->as_array()->at(0).as_string(), "ended");

  const Run r = probe("watch-session --name pc 1");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_NE(r.lines[0].find(R"({"event":"watching","session":")"), std::string::npos) << r.lines[0];
  EXPECT_EQ(r.lines[1], R"({"event":"ended"})");
}

awaitable<void> status_task(std::uint16_t port) {
  auto [tx, rx] = qv::async::channel<SessionEvent>(qv::kSessionEventCapacity);
  // The app sends 8 updates 50 ms apart and flips after 3; the relay must finish within 3 s and
  // emit exactly one PhoneDnsChanged for session 9.
  EXPECT_TRUE(co_await qv::async::timeout(3s, qv::phone::relay_sharing_status(target(port, 1), tx, 9, true)));
  auto event = rx.try_recv();
  CO_ASSERT_TRUE(event);
  EXPECT_TRUE(event->is<SessionEvent::PhoneDnsChanged>());
  EXPECT_EQ(event->session(), 9u);
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(AppSim, OneDnsChangeForAFlip) {
  run(status_task(port()));

  const Run r = probe("status-stream 1");
  EXPECT_EQ(r.status, 0);
  // The probe prints 5 lines: the fourth shows the flipped status and the fifth the change event.
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_NE(r.lines[2].find(R"("revision":3,)"), std::string::npos) << r.lines[2];
  EXPECT_NE(r.lines[3].find(R"("dnsEnabled":false})"), std::string::npos) << r.lines[3];
  EXPECT_EQ(r.lines[4], R"({"event":"phoneDnsChanged"})");
}

awaitable<void> metrics_task(std::uint16_t port) {
  auto [tx, rx] = qv::async::channel<SessionEvent>(qv::kSessionEventCapacity);
  // With a silent app each attempt waits 300 ms for a line and then pauses 200 ms, so 1.7 s fits
  // three or four connects and the relay is still running when the limit hits.
  const qv::phone::MetricsOptions options{.line_timeout = 300ms, .retry_pause = 200ms};
  EXPECT_FALSE(co_await qv::async::timeout(1700ms, qv::phone::relay_metrics(target(port, 1), tx, 1, options)));
  EXPECT_EQ(rx.size(), 0u);
}

TEST_F(AppSim, MetricsReconnectCadenceWithASilentApp) {
  run(metrics_task(port()));
  const qv::json::Value state = app_state("GOOD");
  const auto& connects = *state.find("metrics_connects")->as_array();
  ASSERT_GE(connects.size(), 3u);
  ASSERT_LE(connects.size(), 4u);
  for (std::size_t i = 1; i < connects.size(); ++i) {
    const double gap = *connects[i].as_double() - *connects[i - 1].as_double();
    EXPECT_GE(gap, 0.45) << i;  // a 300 ms line limit, then a 200 ms pause
    EXPECT_LT(gap, 0.8) << i;
  }
}

}  // namespace
