// Test helpers for the controller: a manual clock the controller's tick can sleep on, a scripted tunnel
// backend, and a fixture that builds a controller record on a runtime with a temporary health folder.
// Include from *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/time.h"
#include "qv-controller/controller.h"
#include "qv-controller/controller_state.h"
#include "qv-controller/history.h"
#include "qv-ipc/health.h"
#include "qv-phone/exit_check.h"
#include "testing/support/phonesim.h"

namespace qv::settings {
// A record in a failed expectation reads as the file would.
inline void PrintTo(const Stored& stored, std::ostream* os) { *os << encode(stored); }
}  // namespace qv::settings

namespace qv::controller::testing {

using namespace std::chrono_literals;

inline const WallTime kWall0 = time::parse_rfc3339("2025-03-07T10:00:00Z").value();
inline const MonoTime kMono0 = MonoTime{} + 1000h;

// A clock that moves only when told to. `sleep_until` waits for `advance`; `asleep` says that a sleeper
// waits for a deadline still ahead, which for the controller task means it has handled everything due.
class ManualTime final : public ControllerClock {
 public:
  ManualTime() : clock_(kWall0, kMono0) {}
  MonoTime now() const override { return clock_.now(); }
  WallTime wall_now() const override { return clock_.wall_now(); }
  awaitable<void> sleep_until(MonoTime deadline) const override {
    struct Sleeping {
      const ManualTime& t;
      MonoTime deadline;
      Sleeping(const ManualTime& time, MonoTime d) : t(time), deadline(d) {
        std::lock_guard lk(t.mu_);
        t.deadlines_.insert(deadline);
      }
      ~Sleeping() {
        std::lock_guard lk(t.mu_);
        t.deadlines_.erase(t.deadlines_.find(deadline));
      }
    };
    Sleeping sleeping(*this, deadline);
    while (clock_.now() < deadline) co_await moved_.notified();
  }

  void advance(Duration d) {
    clock_.advance(d);
    moved_.notify_waiters();
    moved_.notify_one();
  }

  // The earliest deadline a sleeper waits for, when one sleeps on a deadline still ahead.
  std::optional<MonoTime> asleep_until() const {
    std::lock_guard lk(mu_);
    if (deadlines_.empty() || *deadlines_.begin() <= clock_.now()) return std::nullopt;
    return *deadlines_.begin();
  }

 private:
  time::ManualClock clock_;
  async::Notify moved_;
  mutable std::mutex mu_;
  mutable std::multiset<MonoTime> deadlines_;
};

// Polls `cond` in real time for up to 10 s.
inline bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// What a FakeBackend was asked and what it answers; shared with the test.
struct BackendScript {
  std::mutex mu;
  std::vector<std::string> calls;  // "stop", "set_strict_dns on", "set_strict_dns off"
  std::atomic<bool> exited{false};
  std::vector<Notice> notices;
  ipc::StrictDnsState strict_dns_on = ipc::StrictDnsState::On{};
  bool throw_on_switch = false;   // the strict-DNS job fails
  std::function<void()> on_stop;  // runs inside stop (for example to move a manual clock)
  qv::expected<void, std::string> stop_result;

  void log(std::string call) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return calls;
  }
};

class FakeBackend final : public TunnelBackend {
 public:
  explicit FakeBackend(std::shared_ptr<BackendScript> script) : s_(std::move(script)) {}
  qv::expected<void, std::string> start(const DnsServers&) override { return {}; }
  bool exited() override { return s_->exited; }
  bool dns_managed() override { return true; }
  ipc::StrictDnsState strict_dns_status() override { return ipc::StrictDnsState::On{}; }
  ipc::StrictDnsState set_strict_dns(bool wanted) override {
    s_->log(wanted ? "set_strict_dns on" : "set_strict_dns off");
    if (s_->throw_on_switch) throw std::runtime_error("backend lost");
    return wanted ? s_->strict_dns_on : ipc::StrictDnsState(ipc::StrictDnsState::Disabled{});
  }
  std::vector<Notice> take_notices() override {
    std::lock_guard lk(s_->mu);
    return std::exchange(s_->notices, {});
  }

 protected:
  qv::expected<void, std::string> stop_and_clean_up() override {
    s_->log("stop");
    if (s_->on_stop) s_->on_stop();
    return s_->stop_result;
  }

 private:
  std::shared_ptr<BackendScript> s_;
};

class NoFactory final : public BackendFactory {
 public:
  qv::expected<std::unique_ptr<TunnelBackend>, std::string> create(const TunnelConfig&) override {
    return qv::unexpected(std::string("no backend in this test"));
  }
  bool resolver_on_adapter() override { return false; }
};

// Exit checks and captive probes that answer as told and count their runs: the real ones reach public
// hosts, which tests never do.
class ScriptedExit final : public exit_check::ExitCheck {
 public:
  explicit ScriptedExit(bool exits) : exits_(exits) {}
  awaitable<bool> start(std::uint16_t) const override {
    ++runs;
    co_return exits_;
  }
  mutable std::atomic<int> runs{0};

 private:
  bool exits_;
};

class ScriptedCaptive final : public exit_check::CaptiveProbe {
 public:
  explicit ScriptedCaptive(bool ok) : ok_(ok) {}
  awaitable<bool> start() const override {
    ++runs;
    co_return ok_;
  }
  mutable std::atomic<int> runs{0};

 private:
  bool ok_;
};

// A session for `serial` holding a FakeBackend; its tunnel relay's port is 1080. No probe is ever due
// unless the test sets a due time.
inline Session fake_session(const std::string& serial, std::uint32_t device_id, std::shared_ptr<BackendScript> script,
                            std::string app_version = "2.4") {
  Session s;
  s.serial = serial;
  s.device_id = device_id;
  s.probe_relay = forwarder::ForwarderHandle(1081, async::CancellationToken());
  s.relay = forwarder::ForwarderHandle(1080, async::CancellationToken());
  s.hello.version = std::move(app_version);
  s.hello.sessionID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  s.strict_dns = ipc::StrictDnsState::On{};
  s.dns_mode = ipc::DnsMode::Phone;
  s.backend = std::make_unique<FakeBackend>(std::move(script));
  s.next_channel_probe = s.next_recheck = s.next_latency_probe = s.next_captive_probe = MonoTime::max();
  return s;
}

inline mux::UsbmuxDevice phone(std::string serial, std::uint32_t id) {
  return mux::UsbmuxDevice{std::move(serial), id};
}

inline ipc::HealthEvent event(ipc::EventKind kind, std::optional<std::string> detail = {}, WallTime t = kWall0) {
  ipc::HealthEvent e;
  e.t = t;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

// The phone simulator with `phones` (scenario entries, JSON objects); none, with the reason in `skip`, when
// it cannot start (as under Wine).
inline std::unique_ptr<qv::testing::PhoneSim> start_phones(const std::vector<std::string>& phones, std::string& skip) {
  std::string list;
  for (const auto& p : phones) list += (list.empty() ? "" : ",") + p;
  auto sim = qv::testing::PhoneSim::start(R"({"phones":[)" + list + "]}");
  if (!sim) {
    skip = sim.error();
    return nullptr;
  }
  return std::move(*sim);
}

// A controller record (not running) on its own runtime, with in-memory settings, a manual clock, a
// temporary health folder and usbmuxd at an address where nothing listens.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ =
        std::filesystem::temp_directory_path() / ("qv-controller-test-" + std::to_string(rd()) + std::to_string(rd()));
    time_ = std::make_shared<ManualTime>();
  }
  void TearDown() override {
    built_.reset();
    runtime_.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  ControllerConfig config() {
    ControllerConfig cfg(closed_endpoint(), std::make_shared<NoFactory>());
    cfg.health_dir = root_ / "health";
    cfg.time_zone = time::TimeZone::utc();
    cfg.clock = time_;
    cfg.exit_check = std::make_shared<ScriptedExit>(true);
    cfg.captive_probe = std::make_shared<ScriptedCaptive>(true);
    return cfg;
  }
  // An address on loopback where nothing listens: bound once and released.
  static mux::Endpoint closed_endpoint() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return a.local_endpoint();
  }

  Controller& make(ControllerConfig cfg) {
    built_ = build(std::move(cfg), runtime_.executor());
    return *built_->controller;
  }
  Controller& make() { return make(config()); }
  Controller& c() { return *built_->controller; }

  template <class T>
  T block_on(awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // The events recorded in today's day file, in file order.
  std::vector<ipc::HealthEvent> recorded() const {
    history::HistoryStore store{root_ / "health", time::TimeZone::utc()};
    return history::read_range(store, kWall0 - 24h, kWall0 + 24h, true);
  }
  std::vector<ipc::EventKind> recorded_kinds() const {
    std::vector<ipc::EventKind> kinds;
    for (const auto& e : recorded()) kinds.push_back(e.kind);
    return kinds;
  }

  async::Runtime runtime_;
  std::filesystem::path root_;
  std::shared_ptr<ManualTime> time_;
  std::optional<Built> built_;
};

// Spawns the controller task on the fixture's record; its join handle tells when it has ended.
class Running : public ControllerTest {
 protected:
  // Ends the controller task before the runtime goes: a Windows runtime waits at its shutdown for the
  // work of waits still registered by a suspended task.
  void TearDown() override {
    if (task_) {
      built_->handle.commands.reset();
      EXPECT_TRUE(eventually([&] { return task_.is_finished(); }));
    }
    ControllerTest::TearDown();
  }
  void run_it() {
    task_ = async::spawn(runtime_.executor(), run(std::move(built_->controller), std::move(built_->commands)));
  }
  // The controller task sleeps until a deadline still ahead: everything due has been handled.
  void wait_idle() {
    ASSERT_TRUE(eventually([&] { return time_->asleep_until().has_value(); }));
  }
  void tick() {
    time_->advance(kTickPeriod);
    wait_idle();
  }
  qv::expected<void, CoreError> request(Command command) {
    return block_on(controller_request(built_->handle.commands, std::move(command)));
  }
  ipc::StatusSnapshot status() const { return snapshot(built_->handle); }

  async::JoinHandle<void> task_;
};

// Stands in for the connect sequence: records when the tick started each connect and runs `each` in it.
struct Connects {
  std::vector<MonoTime> at;
  std::function<void(Controller&)> each;
  ConnectStep step() {
    return [this](Controller& c, const SessionEventSender&) -> awaitable<void> {
      at.push_back(c.now());
      if (each) each(c);
      co_return;
    };
  }
};

}  // namespace qv::controller::testing
