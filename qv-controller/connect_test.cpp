// The connect sequence, the session tasks, teardown and release against the phone simulator over real
// sockets, with a scripted tunnel backend and an exit check that goes through the probe relay to the
// simulated phone's SOCKS server (public hosts are out of reach in tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"
#include "qv-controller/controller_test_util.h"
#include "qv-phone/phone_hello.h"
#include "testing/support/phonesim.h"

namespace qv::controller::testing {
namespace {

using ipc::EventKind;

constexpr const char* kSerial = "SER-A";

bool listening(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

std::uint16_t port_of(const DnsServers& dns) {
  const auto* phone = std::get_if<DnsServers::Phone>(&dns.value);
  return phone ? phone->address.port() : 0;
}

// What the scripted factory and its backends do, and what they were asked.
// The call log ("create", "start", "stop", "destroyed") and the stop's result are BackendScript's.
struct TunnelScript : BackendScript {
  std::optional<TunnelConfig> config;
  std::optional<DnsServers> start_dns;
  // Whether the tunnel relay, the probe relay and the resolver still took connections when stop ran.
  std::optional<std::vector<bool>> listening_at_stop;
  std::uint16_t probe_port = 0;

  std::optional<std::string> create_error;
  bool create_throws = false;
  std::optional<std::string> start_error;
  bool start_throws = false;
  bool dns_managed = true;
  ipc::StrictDnsState strict_dns = ipc::StrictDnsState::On{};
  bool on_adapter = false;
  bool exit_passes = true;
  std::chrono::milliseconds destroy_delay{0};  // a backend whose clean-up takes a while
};

class ScriptedBackend final : public TunnelBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<TunnelScript> s) : s_(std::move(s)) {}
  ~ScriptedBackend() override {
    std::this_thread::sleep_for(s_->destroy_delay);
    s_->log("destroyed");
  }
  qv::expected<void, std::string> start(const DnsServers& dns) override {
    s_->log("start");
    {
      std::lock_guard lk(s_->mu);
      s_->start_dns = dns;
    }
    if (s_->start_throws) throw std::runtime_error("adapter vanished");
    if (s_->start_error) return qv::unexpected(*s_->start_error);
    return {};
  }
  bool exited() override { return false; }
  bool dns_managed() override { return s_->dns_managed; }
  ipc::StrictDnsState strict_dns_status() override { return s_->strict_dns; }
  ipc::StrictDnsState set_strict_dns(bool) override { return s_->strict_dns; }
  std::vector<Notice> take_notices() override { return {}; }

 protected:
  qv::expected<void, std::string> stop_and_clean_up() override {
    s_->log("stop");
    std::vector<bool> open;
    open.push_back(listening(s_->config->socks_port));
    open.push_back(listening(s_->probe_port));
    const std::uint16_t resolver = s_->start_dns ? port_of(*s_->start_dns) : 0;
    open.push_back(resolver != 0 && listening(resolver));
    std::lock_guard lk(s_->mu);
    s_->listening_at_stop = open;
    return s_->stop_result;
  }

 private:
  std::shared_ptr<TunnelScript> s_;
};

class ScriptedFactory final : public BackendFactory {
 public:
  explicit ScriptedFactory(std::shared_ptr<TunnelScript> s) : s_(std::move(s)) {}
  qv::expected<std::unique_ptr<TunnelBackend>, std::string> create(const TunnelConfig& config) override {
    s_->log("create");
    {
      std::lock_guard lk(s_->mu);
      s_->config = config;
    }
    if (s_->create_throws) throw std::runtime_error("no driver");
    if (s_->create_error) return qv::unexpected(*s_->create_error);
    return std::make_unique<ScriptedBackend>(s_);
  }
  bool resolver_on_adapter() override { return s_->on_adapter; }

 private:
  std::shared_ptr<TunnelScript> s_;
};

// Passes when a SOCKS greeting through the probe relay is answered by the phone, and the script says so.
class RelayExitCheck final : public exit_check::ExitCheck {
 public:
  explicit RelayExitCheck(std::shared_ptr<TunnelScript> s) : s_(std::move(s)) {}
  awaitable<bool> start(std::uint16_t socks_port) const override {
    s_->probe_port = socks_port;
    const bool answered = co_await forwarder::probe(socks_port, std::chrono::seconds(3));
    co_return answered && s_->exit_passes;
  }

 private:
  std::shared_ptr<TunnelScript> s_;
};

// What the simulator did, in order.
json::Array sim_log(qv::testing::PhoneSim& sim) {
  auto reply = sim.control(R"({"cmd":"log"})");
  EXPECT_TRUE(reply);
  return reply ? *reply->find("log")->as_array() : json::Array{};
}

class ConnectSim : public ControllerTest {
 protected:
  void TearDown() override {
    drop_case();
    ControllerTest::TearDown();
  }
  // Ends what one case built (the runtime stays), so that a table of cases can start afresh.
  void drop_case() {
    if (built_) built_->controller->session.reset();
    built_.reset();
    events_tx_ = SessionEventSender();
    events_rx_ = async::Receiver<SessionEvent>();
    seen_.clear();
    sim_.reset();
  }
  void next_case() {
    drop_case();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    root_ += "-";
    script_ = std::make_shared<TunnelScript>();
  }

  // The simulator with one phone whose app object is `app` (JSON), and a controller record that sees the
  // phone attached and would connect to it.
  bool start_with(const std::string& app = "{}", std::vector<UsbmuxDevice> devices = {phone(kSerial, 1)},
                  std::optional<std::string> chosen = std::nullopt) {
    ControllerConfig cfg = config();
    cfg.backend_factory = std::make_shared<ScriptedFactory>(script_);
    cfg.exit_check = std::make_shared<RelayExitCheck>(script_);
    cfg.dns_listen = mux::Endpoint{asio::ip::make_address_v4("127.0.0.1"), 0};
    cfg.computer_name = "Desk PC";
    auto sim = qv::testing::PhoneSim::start(R"({"phones":[{"serial":")" + std::string(kSerial) +
                                            R"(","device_id":1,"app":)" + app + "}]}");
    if (!sim) {
      skip_ = sim.error();
      return false;
    }
    sim_ = std::move(*sim);
    cfg.usbmuxd.port(sim_->usbmuxd_port());
    settings::Stored stored;
    stored.chosen_serial = std::move(chosen);
    cfg.settings.value = SettingsSource::InMemory{stored};
    make(std::move(cfg));
    c().devices = std::move(devices);
    c().usbmux_listening = true;
    auto [tx, rx] = async::channel<SessionEvent>(kSessionEventCapacity);
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    return true;
  }

  void connect_now() { block_on(connect(c(), events_tx_)); }

  json::Value app_state() {
    auto reply = sim_->control(R"({"cmd":"state","serial":"SER-A","service":"app"})");
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply->find("state") : json::Value();
  }
  std::size_t app_count(const char* key) {
    const json::Value state = app_state();
    const json::Value* v = state.find(key);
    return v && v->as_array() ? v->as_array()->size() : 0;
  }
  // Every connection usbmuxd spliced to a phone port.
  std::vector<std::int64_t> phone_connects() {
    std::vector<std::int64_t> ports;
    for (const auto& entry : sim_log(*sim_)) {
      if (const auto* port = entry.find("connect") ? entry.find("port") : nullptr) ports.push_back(*port->as_i64());
    }
    return ports;
  }
  bool watch_closed_by_us() {
    return eventually([&] {
      const json::Value state = app_state();
      const auto* ends = state.find("watch_ends")->as_array();
      return ends && !ends->empty() && *ends->back().as_string() == "client";
    });
  }
  // The events of one kind the session tasks have sent so far.
  template <class K>
  std::size_t received() {
    while (auto e = events_rx_.try_recv()) seen_.push_back(std::move(*e));
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [](const SessionEvent& e) { return e.is<K>(); }));
  }
  std::chrono::seconds retry_in() const {
    return std::chrono::duration_cast<std::chrono::seconds>(*built_->controller->next_connect_attempt - time_->now());
  }

  std::shared_ptr<TunnelScript> script_ = std::make_shared<TunnelScript>();
  std::unique_ptr<qv::testing::PhoneSim> sim_;
  std::string skip_;
  SessionEventSender events_tx_;
  async::Receiver<SessionEvent> events_rx_;
  std::vector<SessionEvent> seen_;
};

#define START_OR_SKIP(...) \
  if (!start_with(__VA_ARGS__)) GTEST_SKIP() << skip_

// ---- Success ----

TEST_F(ConnectSim, BuildsTheSessionAndResetsTheBackOff) {
  START_OR_SKIP();
  c().failures = 3;
  c().last_error = ipc::ErrorReason(ipc::ErrorCode::Timeout);
  c().next_connect_attempt = time_->now();
  c().metrics.frame = ipc::MetricsFrame{};
  c().battery_details = ipc::UsbDetails{};
  auto published = built_->handle.status;
  connect_now();

  ASSERT_TRUE(c().session);
  const Session& s = *c().session;
  EXPECT_EQ(c().failures, 0u);
  EXPECT_FALSE(c().last_error);
  EXPECT_FALSE(c().next_connect_attempt);
  EXPECT_FALSE(c().connecting);
  EXPECT_EQ(c().session_counter, 1u);
  EXPECT_EQ(s.serial, kSerial);
  EXPECT_EQ(s.device_id, 1u);
  EXPECT_EQ(s.dns_mode, ipc::DnsMode::Phone);
  EXPECT_EQ(s.strict_dns, ipc::StrictDnsState(ipc::StrictDnsState::On{}));
  // Watch, battery details, battery relay, metrics relay, status relay.
  EXPECT_EQ(s.tasks.size(), 5u);
  ASSERT_TRUE(s.battery);
  ASSERT_TRUE(s.resolver);
  EXPECT_EQ(script_->taken(), (std::vector<std::string>{"create", "start"}));
  EXPECT_EQ(script_->config->socks_port, s.relay.port());
  EXPECT_NE(s.relay.port(), s.probe_relay.port());
  EXPECT_EQ(script_->probe_port, s.probe_relay.port());
  EXPECT_TRUE(script_->config->tunnel_flag);
  EXPECT_TRUE(script_->config->strict_dns);
  const DnsServers resolver{DnsServers::Phone{s.resolver->local_addr}};
  EXPECT_NE(s.resolver->local_addr.port(), 0);
  EXPECT_EQ(script_->config->dns, resolver);
  EXPECT_EQ(*script_->start_dns, resolver);
  EXPECT_EQ(s.next_captive_probe, time_->now());
  EXPECT_EQ(s.next_channel_probe, time_->now() + 5s);
  EXPECT_EQ(s.next_recheck, time_->now() + 60s);
  EXPECT_EQ(s.next_latency_probe, time_->now() + 3s);
  EXPECT_FALSE(c().metrics.frame);
  EXPECT_FALSE(c().battery_details);
  // "connecting" was published before the phone was asked anything.
  EXPECT_TRUE(std::holds_alternative<ipc::PhoneState::Connecting>(published.borrow().state.value));

  // The watch request names the greeted session and this computer.
  const json::Value state = app_state();
  const auto& requests = *state.find("watch_requests")->as_array();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].as_string()->find("session=" + s.hello.sessionID), std::string::npos);
  EXPECT_NE(requests[0].as_string()->find("X-Quorvanta-Mac: Desk%20PC"), std::string::npos);

  // The first versions ever seen are stored without a versionChanged record.
  EXPECT_EQ(recorded_kinds(), (std::vector<EventKind>{EventKind::TunnelStarted}));
  EXPECT_EQ(c().settings.stored.last_versions.phone, s.hello.version);
  // The session's tasks report: battery polls and metrics frames arrive.
  EXPECT_TRUE(eventually([&] { return received<SessionEvent::Metrics>() > 0; }));
  EXPECT_TRUE(eventually([&] { return received<SessionEvent::Battery>() > 0; }));

  const std::uint16_t relay = s.relay.port(), probe = s.probe_relay.port(), dns = s.resolver->local_addr.port();
  block_on(teardown(c(), "stopped by test"));
  EXPECT_FALSE(c().session);
  EXPECT_EQ(script_->taken(), (std::vector<std::string>{"create", "start", "stop", "destroyed"}));
  EXPECT_EQ(*script_->listening_at_stop, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(eventually([&] { return !listening(relay) && !listening(probe) && !listening(dns); }));
  EXPECT_TRUE(watch_closed_by_us());
}

// ---- Choosing the phone ----

TEST_F(ConnectSim, NoPhoneIsAskedWithoutAClearChoice) {
  struct Case {
    const char* name;
    std::vector<UsbmuxDevice> devices;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"two phones, no choice", {phone(kSerial, 1), phone("SER-B", 2)}, std::nullopt},
      {"chosen phone not attached", {phone(kSerial, 1)}, std::string("SER-B")},
      {"no phone", {}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!start_with("{}", k.devices, k.chosen)) GTEST_SKIP() << skip_;
    log::Capture capture(log::LevelFilter::Trace);
    c().failures = 2;
    c().last_error = ipc::ErrorReason(ipc::ErrorCode::NoExit);
    c().next_connect_attempt = time_->now();
    auto published = built_->handle.status;
    connect_now();
    EXPECT_FALSE(c().next_connect_attempt);
    EXPECT_EQ(c().failures, 2u);
    EXPECT_EQ(c().last_error, ipc::ErrorReason(ipc::ErrorCode::NoExit));
    EXPECT_EQ(c().session_counter, 0u);
    EXPECT_TRUE(phone_connects().empty());
    EXPECT_FALSE(published.has_changed());
    EXPECT_TRUE(capture.records().empty());
    next_case();
  }
}

// ---- Failures, their reasons and their undo ----

TEST_F(ConnectSim, AnAppWithoutUdpIsTooOldAndUsesNoSessionNumber) {
  log::Capture capture(log::LevelFilter::Warn);
  START_OR_SKIP(R"({"hello":{"capabilities":["socks5-tcp","session-watch-v1"]}})");
  connect_now();
  EXPECT_FALSE(c().session);
  EXPECT_EQ(c().session_counter, 0u);
  EXPECT_EQ(c().last_error, ipc::ErrorReason(ipc::ErrorCode::PhoneTooOld));
  EXPECT_EQ(c().failures, 1u);
  EXPECT_EQ(retry_in(), 2s);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "connect failed: " + CoreError(CoreError::PhoneTooOld{}).text()));
  EXPECT_EQ(app_count("watch_requests"), 0u);
  EXPECT_TRUE(script_->taken().empty());
}

TEST_F(ConnectSim, WithoutTheSessionWatchTheSessionStartsWithoutIt) {
  START_OR_SKIP(R"({"hello":{"capabilities":["socks5-tcp","udp-over-usb-v1","dns-forward-v1"]}})");
  connect_now();
  ASSERT_TRUE(c().session);
  EXPECT_EQ(c().session->tasks.size(), 4u);
  EXPECT_EQ(app_count("watch_requests"), 0u);
}

// Without DNS forwarding the app's DNS switch decides nothing, so its status stream is not opened.
TEST_F(ConnectSim, WithoutDnsForwardingTheStatusStreamIsNotOpened) {
  START_OR_SKIP(R"({"hello":{"capabilities":["socks5-tcp","udp-over-usb-v1","session-watch-v1"]}})");
  connect_now();
  ASSERT_TRUE(c().session);
  EXPECT_EQ(c().session->dns_mode, ipc::DnsMode::Public);
  // Watch, battery details, battery relay, metrics relay.
  EXPECT_EQ(c().session->tasks.size(), 4u);
  // Once a metrics frame and a battery poll came, every other stream would have been opened too.
  EXPECT_TRUE(
      eventually([&] { return received<SessionEvent::Metrics>() > 0 && received<SessionEvent::Battery>() > 0; }));
  const auto ports = phone_connects();
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 8090), 1);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 8089), 0);
}

// The watch reply decides; a plain "200 OK" status line with nothing else is enough.
TEST_F(ConnectSim, TheWatchReplyMustBeginWithTheAcceptedStatusLine) {
  struct Case {
    const char* watch;
    std::optional<CoreError> error;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"reject","status":"409 Conflict"})", CoreError(CoreError::SessionChanged{})},
      {R"({"mode":"hold","head":"HTTP/1.1 200 OK\r\n\r\n"})", std::nullopt},
      {R"({"mode":"hold","head":"HTTP/1.1 200 Fine\r\n\r\n"})", CoreError(CoreError::SessionChanged{})},
      {R"({"mode":"hold","head":"HTTP/1.0 200 OK\r\n\r\n"})", CoreError(CoreError::SessionChanged{})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.watch);
    if (!start_with(std::string(R"({"watch":)") + k.watch + "}")) GTEST_SKIP() << skip_;
    connect_now();
    EXPECT_EQ(c().session.has_value(), !k.error);
    if (k.error) {
      EXPECT_EQ(c().last_error, error::to_reason(*k.error));
      // A failed watch uses its number all the same.
      EXPECT_EQ(c().session_counter, 1u);
      EXPECT_TRUE(script_->taken().empty());
    }
    next_case();
  }
}

// One real-time run of the watch's 5 s limit.
TEST_F(ConnectSim, AWatchThatIsNeverAnsweredTimesOutAfterFiveSeconds) {
  START_OR_SKIP(R"({"watch":{"mode":"silent"}})");
  const auto started = std::chrono::steady_clock::now();
  connect_now();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(c().last_error, ipc::ErrorReason(ipc::ErrorCode::Timeout));
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 9s);
  EXPECT_TRUE(script_->taken().empty());
}

TEST_F(ConnectSim, NoExitCancelsTheRelaysAndTheWatch) {
  START_OR_SKIP();
  script_->exit_passes = false;
  connect_now();
  EXPECT_EQ(c().last_error, ipc::ErrorReason(ipc::ErrorCode::NoExit));
  EXPECT_TRUE(script_->taken().empty());
  ASSERT_NE(script_->probe_port, 0);
  EXPECT_TRUE(eventually([&] { return !listening(script_->probe_port); }));
  EXPECT_TRUE(watch_closed_by_us());
}

// A taken resolver port fails the attempt with the port. Before create nothing else happens; when the
// resolver must listen on the adapter's address it starts after create, and the created backend is
// stopped (while the relays still run) before the failure is reported.
TEST_F(ConnectSim, ABusyResolverPortFailsWithThePort) {
  struct Case {
    bool on_adapter;
    std::vector<std::string> calls;
    std::optional<std::vector<bool>> listening_at_stop;
  };
  const std::vector<Case> cases = {
      {false, {}, std::nullopt},
      {true, {"create", "stop", "destroyed"}, std::vector<bool>{true, true, false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.on_adapter ? "on the adapter" : "before create");
    if (!start_with()) GTEST_SKIP() << skip_;
    script_->on_adapter = k.on_adapter;
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::uint16_t port = taken.local_endpoint().port();
    c().config.dns_listen.port(port);
    connect_now();
    EXPECT_EQ(c().last_error, ipc::ErrorReason::resolver_port_busy(port));
    EXPECT_EQ(script_->taken(), k.calls);
    EXPECT_EQ(script_->listening_at_stop, k.listening_at_stop);
    if (k.on_adapter) {
      EXPECT_EQ(script_->config->dns, DnsServers{DnsServers::Phone{c().config.dns_listen}});
    }
    EXPECT_TRUE(eventually([&] { return !listening(script_->probe_port); }));
    EXPECT_TRUE(watch_closed_by_us());
    next_case();
  }
}

// What a failing create or start leaves: the reported error, the backend calls, and which of the tunnel
// relay, probe relay and resolver still listened while the backend stopped.
TEST_F(ConnectSim, AFailingCreateOrStartUndoesInOrder) {
  struct Case {
    const char* name;
    std::function<void(TunnelScript&)> script;
    std::string error;
    std::vector<std::string> calls;
    std::optional<std::vector<bool>> listening_at_stop;
  };
  const std::vector<Case> cases = {
      {"create error", [](TunnelScript& s) { s.create_error = "no adapter"; }, "no adapter", {"create"}, std::nullopt},
      {"create job fails",
       [](TunnelScript& s) { s.create_throws = true; },
       "task failed: no driver",
       {"create"},
       std::nullopt},
      {"start error",
       [](TunnelScript& s) { s.start_error = "routes refused"; },
       "routes refused",
       {"create", "start", "stop", "destroyed"},
       std::vector<bool>{true, true, true}},
      // The backend goes with the failed job and is not stopped again.
      {"start job fails",
       [](TunnelScript& s) { s.start_throws = true; },
       "task failed: adapter vanished",
       {"create", "start", "destroyed"},
       std::nullopt},
      // A failing stop is only logged; the start's error is reported.
      {"start error, stop fails",
       [](TunnelScript& s) {
         s.start_error = "routes refused";
         s.stop_result = qv::unexpected(std::string("adapter busy"));
       },
       "routes refused",
       {"create", "start", "stop", "destroyed"},
       std::vector<bool>{true, true, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log::Capture capture(log::LevelFilter::Warn);
    if (!start_with()) GTEST_SKIP() << skip_;
    k.script(*script_);
    connect_now();
    EXPECT_FALSE(c().session);
    EXPECT_EQ(c().last_error, ipc::ErrorReason::tunnel(k.error));
    EXPECT_TRUE(capture.contains(log::Level::Warn, "connect failed: " + CoreError(CoreError::Tunnel{k.error}).text()));
    EXPECT_TRUE(eventually([&] { return script_->taken() == k.calls; }));
    EXPECT_EQ(script_->listening_at_stop, k.listening_at_stop);
    EXPECT_EQ(capture.contains(log::Level::Error, "stopping tunnel: adapter busy"), !script_->stop_result);
    // Every listener of the attempt is closed: tunnel relay, probe relay and resolver.
    const std::uint16_t relay = script_->config->socks_port, probe = script_->probe_port,
                        dns = port_of(script_->config->dns);
    EXPECT_NE(dns, 0);
    EXPECT_TRUE(eventually([&] { return !listening(relay) && !listening(probe) && !listening(dns); }));
    EXPECT_TRUE(watch_closed_by_us());
    next_case();
  }
}

// A backend lost with its failed start job is gone before the failure is reported, however slow its
// clean-up: the next attempt never creates the adapter while the old one is still being taken down.
TEST_F(ConnectSim, ABackendLostWithItsJobIsGoneBeforeTheFailureCounts) {
  START_OR_SKIP();
  script_->start_throws = true;
  script_->destroy_delay = 300ms;
  connect_now();
  EXPECT_EQ(c().last_error, ipc::ErrorReason::tunnel("task failed: adapter vanished"));
  EXPECT_EQ(script_->taken(), (std::vector<std::string>{"create", "start", "destroyed"}));
}

// ---- The DNS decision ----

TEST_F(ConnectSim, DnsDecision) {
  struct Case {
    const char* name;
    std::string app;
    bool on_adapter;
    bool dns_managed;
    bool resolver;               // a resolver runs
    bool config_has_dns_listen;  // the factory sees the configuration's address, not the bound one
    ipc::DnsMode mode;
  };
  const std::vector<Case> cases = {
      {"app forwards", "{}", false, true, true, false, ipc::DnsMode::Phone},
      {"no dns object", R"({"hello":{"dns":null}})", false, true, true, false, ipc::DnsMode::Phone},
      {"dns switched off",
       R"({"hello":{"dns":{"enabled":false,"endpoint":"http://localhost:8088/dns-query","cacheEnabled":true}}})", false,
       true, false, false, ipc::DnsMode::Public},
      {"no dns-forward capability", R"({"hello":{"capabilities":["socks5-tcp","udp-over-usb-v1","session-watch-v1"]}})",
       false, true, false, false, ipc::DnsMode::Public},
      {"resolver on the adapter", "{}", true, true, true, true, ipc::DnsMode::Phone},
      {"public servers on the adapter",
       R"({"hello":{"dns":{"enabled":false,"endpoint":"http://localhost:8088/dns-query","cacheEnabled":true}}})", true,
       true, false, false, ipc::DnsMode::Public},
      {"adapter DNS not set", "{}", false, false, true, false, ipc::DnsMode::Unmanaged},
  };
  const DnsServers fallback{DnsServers::Public{fallback_dns_servers()}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!start_with(k.app)) GTEST_SKIP() << skip_;
    script_->on_adapter = k.on_adapter;
    script_->dns_managed = k.dns_managed;
    connect_now();
    ASSERT_TRUE(c().session) << ipc::error_reason_debug(c().last_error.value_or(ipc::ErrorCode::Internal));
    const Session& s = *c().session;
    EXPECT_EQ(s.dns_mode, k.mode);
    EXPECT_EQ(s.resolver.has_value(), k.resolver);
    if (k.resolver) {
      const DnsServers bound{DnsServers::Phone{s.resolver->local_addr}};
      EXPECT_EQ(*script_->start_dns, bound);
      const DnsServers listen{DnsServers::Phone{c().config.dns_listen}};
      EXPECT_EQ(script_->config->dns, k.config_has_dns_listen ? listen : bound);
    } else {
      EXPECT_EQ(script_->config->dns, fallback);
      EXPECT_EQ(*script_->start_dns, fallback);
    }
    const auto kinds = recorded_kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::DnsNotAuthorized), k.dns_managed ? 0 : 1);
    next_case();
  }
}

TEST(FallbackDns, TwoIpv6ThenTwoIpv4) {
  const auto servers = fallback_dns_servers();
  std::vector<std::string> text;
  for (const auto& a : servers) text.push_back(a.to_string());
  EXPECT_EQ(text, (std::vector<std::string>{"2606:4700:4700::1111", "2001:4860:4860::8888", "1.1.1.1", "8.8.8.8"}));
}

TEST_F(ConnectSim, StrictDnsThatCouldNotBeAppliedIsRecorded) {
  START_OR_SKIP();
  script_->strict_dns = ipc::StrictDnsState::Off{"filters refused"};
  connect_now();
  ASSERT_TRUE(c().session);
  EXPECT_EQ(c().session->strict_dns, ipc::StrictDnsState(ipc::StrictDnsState::Off{"filters refused"}));
  const auto kinds = recorded_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::StrictDnsUnavailable), 1);
}

// ---- Back-off ----

TEST_F(ConnectSim, SixFailuresBackOffUpToThirtySeconds) {
  START_OR_SKIP();
  script_->exit_passes = false;
  std::vector<std::chrono::seconds> delays;
  for (int i = 0; i < 6; ++i) {
    connect_now();
    delays.push_back(retry_in());
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(c().failures, 5u);
  EXPECT_EQ(c().session_counter, 6u);
  script_->exit_passes = true;
  connect_now();
  ASSERT_TRUE(c().session);
  EXPECT_EQ(c().failures, 0u);
  EXPECT_FALSE(c().last_error);
  EXPECT_FALSE(c().next_connect_attempt);
}

// ---- Session tasks, release ----

TEST_F(ConnectSim, ReleaseTearsDownAndBacksOff) {
  START_OR_SKIP();
  connect_now();
  ASSERT_TRUE(c().session);
  c().failures = 1;                           // as if one earlier attempt had failed
  time_->advance(short_session(c().config));  // a session that lived: its release counts on from there
  log::Capture capture(log::LevelFilter::Warn);
  block_on(release(c(), ipc::ErrorReason(ipc::ErrorCode::NoExit)));
  EXPECT_FALSE(c().session);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "health check failed: NoExit; releasing the session"));
  EXPECT_EQ(c().failures, 2u);
  EXPECT_EQ(c().last_error, ipc::ErrorReason(ipc::ErrorCode::NoExit));
  EXPECT_EQ(retry_in(), 4s);
  EXPECT_EQ(script_->taken(), (std::vector<std::string>{"create", "start", "stop", "destroyed"}));
  const auto events = recorded();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, EventKind::TunnelStopped);
  EXPECT_EQ(events.back().detail, "released noExit");
}

// ---- The running controller against the simulator ----

std::string app_phone(const std::string& serial, int id, const std::string& app = "{}") {
  return R"({"serial":")" + serial + R"(","device_id":)" + std::to_string(id) + R"(,"app":)" + app + "}";
}

// The controller task with its real connect sequence, watching the simulator's usbmuxd and greeting its
// phones; the scripted factory stands in for the tunnel.
class RunningSim : public Running {
 protected:
  bool start_with(const std::vector<std::string>& phones) {
    sim_ = start_phones(phones, skip_);
    if (!sim_) return false;
    ControllerConfig cfg = config();
    cfg.backend_factory = std::make_shared<ScriptedFactory>(script_);
    cfg.exit_check = std::make_shared<RelayExitCheck>(script_);
    cfg.dns_listen = mux::Endpoint{asio::ip::make_address_v4("127.0.0.1"), 0};
    cfg.usbmuxd = mux::Endpoint{asio::ip::make_address_v4("127.0.0.1"), sim_->usbmuxd_port()};
    make(std::move(cfg));
    run_it();
    wait_idle();
    return true;
  }
  void TearDown() override {
    Running::TearDown();
    sim_.reset();
  }
  void control(const std::string& command) { ASSERT_TRUE(sim_->control(command)) << command; }

  // Ticks until `done` holds, at most `ticks` times.
  bool ticks_until(int ticks, const std::function<bool()>& done) {
    for (int i = 0; i < ticks && !done(); ++i) tick();
    return done();
  }
  bool connected_to(const std::string& serial) {
    const ipc::StatusSnapshot s = status();
    return std::holds_alternative<ipc::PhoneState::Connected>(s.state.value) && s.selected == serial;
  }
  // The phones whose app was greeted, in order.
  std::vector<std::string> greeted() {
    std::vector<std::string> serials;
    for (const auto& entry : sim_log(*sim_)) {
      const auto* app = entry.find("app");
      if (app && app->as_string() && *app->as_string() == "hello")
        serials.push_back(*entry.find("serial")->as_string());
    }
    return serials;
  }
  std::size_t calls(const std::string& call) {
    const auto taken = script_->taken();
    return static_cast<std::size_t>(std::count(taken.begin(), taken.end(), call));
  }

  std::shared_ptr<TunnelScript> script_ = std::make_shared<TunnelScript>();
  std::unique_ptr<qv::testing::PhoneSim> sim_;
  std::string skip_;
};

// Two phones and no choice: nothing is attempted. Once one of them goes, the other is the phone: the
// detach arms a connect. Choosing a phone moves the session to it; choosing the other moves it back.
TEST_F(RunningSim, TwoPhonesThenOneUnpluggedConnectsTheOther) {
  if (!start_with({app_phone("SER-A", 1), app_phone("SER-B", 2)})) GTEST_SKIP() << skip_;
  ASSERT_TRUE(ticks_until(8, [&] { return status().devices.size() == 2; }));
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::ChoosePhone{}));
  EXPECT_TRUE(greeted().empty());

  control(R"({"cmd":"detach","serial":"SER-B"})");
  ASSERT_TRUE(eventually([&] { return status().devices.size() == 1; }));  // the event has been handled
  EXPECT_TRUE(ticks_until(8, [&] { return connected_to("SER-A"); }));
  EXPECT_EQ(greeted(), std::vector<std::string>{"SER-A"});

  control(R"({"cmd":"attach","serial":"SER-B"})");
  ASSERT_TRUE(eventually([&] { return status().devices.size() == 2; }));
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_TRUE(connected_to("SER-A"));  // a second phone changes nothing for the running session

  ASSERT_TRUE(request(Command::Connect{ipc::PhoneChoice::Serial{"SER-B"}}));
  EXPECT_TRUE(ticks_until(8, [&] { return connected_to("SER-B"); }));
  EXPECT_EQ(status().devices, (std::vector<std::string>{"SER-A", "SER-B"}));
  ASSERT_TRUE(request(Command::Connect{ipc::PhoneChoice::Serial{"SER-A"}}));
  EXPECT_TRUE(ticks_until(8, [&] { return connected_to("SER-A"); }));
  EXPECT_EQ(greeted(), (std::vector<std::string>{"SER-A", "SER-B", "SER-A"}));
  EXPECT_EQ(calls("create"), 3u);
  EXPECT_EQ(calls("stop"), 2u);
}

// An app without DNS forwarding whose hello has no `dns` object and whose status lines say DNS is off:
// nothing the switch says changes how DNS is served, so the tunnel stays as it is.
TEST_F(RunningSim, AnAppWithoutDnsForwardingIsNotRebuiltForItsDnsSwitch) {
  log::Capture capture(log::LevelFilter::Info);
  const std::string app = R"({"hello":{"dns":null,"capabilities":["socks5-tcp","udp-over-usb-v1","session-watch-v1"]},)"
                          R"("status":{"dns_enabled":false,"interval":0.05}})";
  if (!start_with({app_phone("SER-A", 1, app)})) GTEST_SKIP() << skip_;
  ASSERT_TRUE(ticks_until(8, [&] { return connected_to("SER-A"); }));
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::Connected{"2.3.0", ipc::DnsMode::Public}));
  std::this_thread::sleep_for(500ms);  // ten status lines, each with the switch off
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_TRUE(connected_to("SER-A"));
  EXPECT_EQ(calls("create"), 1u);
  EXPECT_EQ(calls("stop"), 0u);
  EXPECT_FALSE(capture.contains(log::Level::Info, "phone DNS setting changed; rebuilding"));
}

// An app that closes the session watch as soon as it has accepted it ends every session at once: each
// such end counts as a failed attempt, so the rebuilds come 2, 4 and 8 s apart instead of every tick.
TEST_F(RunningSim, SessionsThatEndAtOnceAreRebuiltAfterTheBackOff) {
  if (!start_with({app_phone("SER-A", 1, R"({"watch":{"end_after":0}})")})) GTEST_SKIP() << skip_;
  std::vector<int> gaps;
  int ticks = 0;
  for (std::size_t created = 0; created < 4 && ticks < 100; ++ticks) {
    tick();
    if (calls("create") == created) continue;
    created = calls("create");
    gaps.push_back(ticks);
    ticks = 0;
    // The phone ends the session right after it was built.
    ASSERT_TRUE(eventually([&] { return calls("stop") == created && time_->asleep_until(); }));
  }
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_EQ(std::vector<int>(gaps.begin() + 1, gaps.end()), (std::vector<int>{8, 16, 32}));
}

// An app whose status stream says DNS forwarding is off from its first line while its hello says it is on:
// every session sees a switch at once. The first is taken as the user's and rebuilt on the next tick;
// each later one comes within the first seconds of the session that the last switch started and backs
// off as other quick ends do, so 30 s see five hellos, not a hundred.
TEST_F(RunningSim, AnAppWhoseStatusDisagreesWithItsHelloBacksOff) {
  if (!start_with({app_phone("SER-A", 1, R"({"status":{"dns_enabled":false,"interval":0.05}})")})) {
    GTEST_SKIP() << skip_;
  }
  std::vector<int> built_at;  // the tick of each session's build
  for (int ticks = 1; ticks <= 120; ++ticks) {
    tick();
    if (calls("create") == built_at.size()) continue;
    built_at.push_back(ticks);
    // Its first status line ends it.
    ASSERT_TRUE(eventually([&] { return calls("stop") == built_at.size() && time_->asleep_until(); }));
  }
  std::vector<int> gaps;
  for (std::size_t i = 1; i < built_at.size(); ++i) gaps.push_back(built_at[i] - built_at[i - 1]);
  EXPECT_EQ(gaps, (std::vector<int>{1, 8, 16, 32}));
  EXPECT_EQ(greeted().size(), 5u);
  EXPECT_EQ(status().state,
            ipc::PhoneState(ipc::PhoneState::Retrying{ipc::ErrorReason(ipc::ErrorCode::SessionChanged)}));
}

// An app whose sessions end in turn by a DNS switch at once (its status disagrees with its hello) and by
// closing the session watch soon after accepting it. Neither end forgives the other's failures: the rebuild
// after each switch comes on the next tick, and the back-off after each watch end climbs 2, 4, 8, 16, 30 s,
// so 90 s see twelve hellos.
TEST_F(RunningSim, SessionsThatEndInTurnByASwitchAndByTheAppClimbOneBackOff) {
  const std::string by_switch = R"({"status":{"dns_enabled":false,"interval":0.05}})";
  const std::string by_app = R"({"watch":{"end_after":0.2},"status":{"interval":0.05}})";
  if (!start_with({app_phone("SER-A", 1, by_switch)})) GTEST_SKIP() << skip_;
  std::vector<int> built_at;  // the tick of each session's build
  for (int ticks = 1; ticks <= 360; ++ticks) {
    tick();
    if (calls("create") == built_at.size()) continue;
    built_at.push_back(ticks);
    ASSERT_TRUE(eventually([&] { return calls("stop") == built_at.size() && time_->asleep_until(); }));
    const std::string& next = built_at.size() % 2 == 0 ? by_switch : by_app;
    control(R"({"cmd":"phone","serial":"SER-A","set":{"app":)" + next + "}}");
  }
  std::vector<int> gaps;
  for (std::size_t i = 1; i < built_at.size(); ++i) gaps.push_back(built_at[i] - built_at[i - 1]);
  EXPECT_EQ(gaps, (std::vector<int>{1, 8, 1, 16, 1, 32, 1, 64, 1, 120, 1}));
  EXPECT_EQ(greeted().size(), 12u);
}

// The user switching DNS forwarding off on the phone, seconds into a session that came after refused
// hellos: the session is rebuilt on the next tick, with nothing counted as failed, and serves DNS as the
// app now says.
TEST_F(RunningSim, ASingleDnsSwitchAfterRefusedHellosRebuildsAtOnce) {
  if (!start_with({app_phone("SER-A", 1, R"({"status":{"interval":0.05}})")})) GTEST_SKIP() << skip_;
  control(R"({"cmd":"port","serial":"SER-A","port":8088,"mode":"refuse"})");
  for (int i = 0; i < 12; ++i) tick();  // refused at the first connect tick and 2 s later
  ASSERT_TRUE(std::holds_alternative<ipc::PhoneState::Retrying>(status().state.value));
  control(R"({"cmd":"port","serial":"SER-A","port":8088,"mode":"normal"})");
  ASSERT_TRUE(ticks_until(24, [&] { return connected_to("SER-A"); }));  // after the 4 s back-off
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::Connected{"2.3.0", ipc::DnsMode::Phone}));
  for (int i = 0; i < 12; ++i) tick();

  control(R"({"cmd":"phone","serial":"SER-A","set":{"app":{)"
          R"("hello":{"dns":{"enabled":false,"endpoint":"http://localhost:8088/dns-query","cacheEnabled":true}},)"
          R"("status":{"interval":0.05}}}})");
  ASSERT_TRUE(eventually([&] { return calls("stop") == 1 && time_->asleep_until(); }));
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::Connecting{}));
  tick();
  EXPECT_EQ(calls("create"), 2u);
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::Connected{"2.3.0", ipc::DnsMode::Public}));
}

TEST(ReleaseNames, EveryReasonHasItsCamelCaseName) {
  EXPECT_EQ(ERROR_REASON_CAMEL_NAMES[0], "noUsbService");
  EXPECT_EQ(ERROR_REASON_CAMEL_NAMES[static_cast<std::size_t>(ipc::ErrorCode::ResolverPortBusy)], "resolverPortBusy");
  EXPECT_EQ(ERROR_REASON_CAMEL_NAMES[static_cast<std::size_t>(ipc::ErrorCode::BadDay)], "badDay");
  for (std::size_t i = 0; i < ipc::kErrorCodeCount; ++i) {
    // The camelCase name is the diagnostic name with a lower-case first letter.
    std::string expected(ipc::variant_name(static_cast<ipc::ErrorCode>(i)));
    expected[0] = static_cast<char>(expected[0] - 'A' + 'a');
    EXPECT_EQ(ERROR_REASON_CAMEL_NAMES[i], expected);
  }
}

// The status relay reports the first change of the app's DNS switch once and then ends; a session that
// started with the switch off watches for it turning on.
TEST_F(ConnectSim, TheStatusRelayReportsOneDnsChange) {
  START_OR_SKIP(
      R"({"hello":{"dns":{"enabled":false,"endpoint":"http://localhost:8088/dns-query","cacheEnabled":true}},"status":{"interval":0.1,"count":8,"flip_after":3,"then":"hold"}})");
  connect_now();
  ASSERT_TRUE(c().session);
  EXPECT_TRUE(eventually([&] { return received<SessionEvent::PhoneDnsChanged>() == 1; }));
  std::this_thread::sleep_for(800ms);  // the remaining lines, all with the switch changed
  EXPECT_EQ(received<SessionEvent::PhoneDnsChanged>(), 1u);
  for (const SessionEvent& e : seen_) EXPECT_EQ(e.session(), 1u);
}

// A metrics port that keeps closing is connected again every 2 s for the session's life.
TEST_F(ConnectSim, TheMetricsRelayReconnectsEveryTwoSeconds) {
  START_OR_SKIP(R"({"metrics":{"mode":"close"}})");
  connect_now();
  ASSERT_TRUE(c().session);
  ASSERT_TRUE(eventually([&] { return app_count("metrics_connects") >= 3; }));
  const json::Value state = app_state();
  const auto& at = *state.find("metrics_connects")->as_array();
  for (std::size_t i = 1; i < at.size(); ++i) {
    const double gap = *at[i].as_double() - *at[i - 1].as_double();
    EXPECT_GT(gap, 1.8);
    EXPECT_LT(gap, 3.0);
  }
  EXPECT_EQ(received<SessionEvent::Metrics>(), 0u);
}

TEST_F(ControllerTest, SpawningASessionTaskReleasesFinishedOnes) {
  make();
  SessionTasks tasks;
  // The spawn itself may already prune the first quick task, so the test counts finished tasks instead of
  // looking at list positions.
  std::atomic<int> done{0};
  auto quick = [](std::atomic<int>* finished) -> awaitable<void> {
    finished->fetch_add(1);
    co_return;
  };
  auto forever = []() -> awaitable<void> { co_await async::sleep(std::chrono::hours(1)); };
  spawn_session_task(tasks, c().executor, forever());
  spawn_session_task(tasks, c().executor, quick(&done));
  spawn_session_task(tasks, c().executor, quick(&done));
  ASSERT_TRUE(eventually([&] {
    return done.load() == 2 &&
           std::all_of(tasks.begin() + 1, tasks.end(), [](const auto& t) { return t.handle().is_finished(); });
  }));
  spawn_session_task(tasks, c().executor, forever());
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_FALSE(tasks[0].handle().is_finished());
  EXPECT_FALSE(tasks[1].handle().is_finished());
}

TEST_F(ControllerTest, TheBatteryRelayForwardsPollsUntilAChannelCloses) {
  make();
  auto [details_tx, details_rx] = async::channel<battery::DetailsMessage>(battery::kDetailsCapacity);
  auto [events_tx, events_rx] = async::channel<SessionEvent>(kSessionEventCapacity);
  ipc::UsbDetails details;
  details.model = "iPhone14,2";
  ASSERT_EQ(details_tx.try_send(battery::DetailsMessage(details)), async::SendStatus::Ok);
  ASSERT_EQ(details_tx.try_send(battery::DetailsMessage()), async::SendStatus::Ok);
  details_tx.reset();
  block_on(relay_battery(std::move(details_rx), events_tx, 7));
  auto first = events_rx.try_recv();
  auto second = events_rx.try_recv();
  ASSERT_TRUE(first && second);
  const auto& a = std::get<SessionEvent::Battery>(first->kind);
  const auto& b = std::get<SessionEvent::Battery>(second->kind);
  EXPECT_EQ(a.session, 7u);
  EXPECT_EQ(a.details, details);
  EXPECT_FALSE(b.details);
  EXPECT_FALSE(events_rx.try_recv());

  // A closed session-event channel ends it, although the poller still runs.
  auto [tx2, rx2] = async::channel<battery::DetailsMessage>(battery::kDetailsCapacity);
  ASSERT_EQ(tx2.try_send(battery::DetailsMessage()), async::SendStatus::Ok);
  events_rx.close();
  block_on(relay_battery(std::move(rx2), events_tx, 7));
}

TEST_F(ControllerTest, TheWatchReporterSendsTaskEndedOnce) {
  make();
  auto [events_tx, events_rx] = async::channel<SessionEvent>(kSessionEventCapacity);
  auto watch = []() -> awaitable<void> { co_return; };
  block_on(report_when_done(watch(), events_tx, 4));
  auto e = events_rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is<SessionEvent::TaskEnded>());
  EXPECT_EQ(e->session(), 4u);
  // Nobody listening: dropped silently.
  events_rx.close();
  block_on(report_when_done(watch(), events_tx, 5));
}

}  // namespace
}  // namespace qv::controller::testing

namespace qv::controller::testing {
namespace {

TEST_F(ControllerTest, TeardownWithoutASessionDoesNothing) {
  make();
  block_on(teardown(c(), "gone"));
  EXPECT_TRUE(recorded_kinds().empty());
}

// Notices first, while the backend exists; a stop that fails is only logged, and the session goes anyway.
TEST_F(ControllerTest, TeardownRecordsNoticesAndSurvivesAFailingStop) {
  struct Case {
    const char* name;
    std::function<void(BackendScript&)> script;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"stop error", [](BackendScript& s) { s.stop_result = qv::unexpected(std::string("routes stuck")); },
       "stopping tunnel: routes stuck"},
      {"stop job fails", [](BackendScript& s) { s.on_stop = [] { throw std::runtime_error("driver gone"); }; },
       "stopping tunnel: task failed: driver gone"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log::Capture capture(log::LevelFilter::Error);
    Controller& ctl = make();
    auto script = std::make_shared<BackendScript>();
    k.script(*script);
    script->notices = {0, 3};
    ctl.session = fake_session(kSerial, 1, script);
    ctl.health.session_started(ctl.session->hello.sessionID, ctl.wall_now());
    ctl.metrics.frame = ipc::MetricsFrame{};
    ctl.battery_details = ipc::UsbDetails{};
    block_on(teardown(ctl, "user disconnected"));
    EXPECT_FALSE(ctl.session);
    EXPECT_FALSE(ctl.metrics.frame);
    EXPECT_FALSE(ctl.battery_details);
    EXPECT_EQ(script->taken(), std::vector<std::string>{"stop"});
    EXPECT_TRUE(capture.contains(log::Level::Error, k.logged));
    const auto events = recorded();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].kind, EventKind::BypassUnavailable);
    EXPECT_EQ(events[2].kind, EventKind::BypassUpdateFailed);
    EXPECT_EQ(events[3].kind, EventKind::TunnelStopped);
    EXPECT_EQ(events[3].detail, "user disconnected");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

}  // namespace
}  // namespace qv::controller::testing
