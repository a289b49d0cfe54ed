#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"
#include "qv-controller/controller_test_util.h"
#include "testing/support/phonesim.h"

namespace qv::controller::testing {
namespace {

using ipc::ErrorCode;
using ipc::EventKind;

// ---- Events applied to the record ----

class DeviceEvents : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    listen_afresh();
  }
  // A new controller that listens (through a channel of the test) and has an empty history.
  void listen_afresh() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    Controller& ctl = make();
    ctl.usbmux_listening = true;
    auto [tx, rx] = async::channel<UsbmuxEvent>(mux::kEventCapacity);
    ctl.usbmux_events = std::move(rx);
    usb_ = std::move(tx);
    ctl.next_usbmuxd_attempt = time_->now() + 1h;
  }
  void apply(std::optional<UsbmuxEvent> e) { block_on(handle_usbmux_event(c(), std::move(e), events_tx_)); }
  std::vector<std::string> serials() const {
    std::vector<std::string> out;
    for (const auto& d : built_->controller->devices) out.push_back(d.serial + "/" + std::to_string(d.device_id));
    return out;
  }

  async::Sender<UsbmuxEvent> usb_;
  async::Sender<SessionEvent> events_tx_ = async::channel<SessionEvent>(kSessionEventCapacity).first;
};

TEST_F(DeviceEvents, AttachAndDetachKeepOneEntryPerDeviceId) {
  struct Step {
    UsbmuxEvent event;
    std::vector<std::string> devices;
    std::vector<EventKind> recorded;  // by this step
  };
  const Step steps[] = {
      {UsbmuxEvent::Attached{phone("C", 3)}, {"C/3"}, {EventKind::UsbAttached}},
      {UsbmuxEvent::Attached{phone("C", 3)}, {"C/3"}, {}},  // a repeat
      {UsbmuxEvent::Attached{phone("B", 2)}, {"B/2", "C/3"}, {EventKind::UsbAttached}},
      {UsbmuxEvent::Other{}, {"B/2", "C/3"}, {}},
      {UsbmuxEvent::Detached{9}, {"B/2", "C/3"}, {}},  // not listed
      {UsbmuxEvent::Detached{3}, {"B/2"}, {EventKind::UsbDetached}},
      {UsbmuxEvent::Attached{phone("B", 4)}, {"B/2", "B/4"}, {EventKind::UsbAttached}},  // a new id
      {UsbmuxEvent::Detached{2}, {"B/4"}, {EventKind::UsbDetached}},
  };
  std::size_t before = recorded().size();
  for (const Step& s : steps) {
    apply(s.event);
    EXPECT_EQ(serials(), s.devices);
    const auto kinds = recorded_kinds();
    EXPECT_EQ(std::vector<EventKind>(kinds.begin() + before, kinds.end()), s.recorded);
    before = kinds.size();
  }
}

TEST_F(DeviceEvents, ANewAttachForgetsTheLabelAndDescribesAgain) {
  Controller& ctl = c();
  apply(UsbmuxEvent::Attached{phone("A", 1)});
  ASSERT_TRUE(ctl.describing.contains("A"));
  const std::uint64_t first = ctl.describing.at("A").token;
  handle_described(ctl, SessionEvent::Described{"A", "Ann", "iPhone14,2", first});
  EXPECT_TRUE(ctl.labels.contains("A"));
  apply(UsbmuxEvent::Attached{phone("A", 1)});  // a repeat keeps the label
  EXPECT_TRUE(ctl.labels.contains("A"));
  EXPECT_FALSE(ctl.describing.contains("A"));

  apply(UsbmuxEvent::Detached{1});
  EXPECT_FALSE(ctl.labels.contains("A"));
  apply(UsbmuxEvent::Attached{phone("A", 7)});
  ASSERT_TRUE(ctl.describing.contains("A"));
  EXPECT_GT(ctl.describing.at("A").token, first);
  // The describe of the first attach arrives late: its token is stale.
  handle_described(ctl, SessionEvent::Described{"A", "Old", "Old", first});
  EXPECT_FALSE(ctl.labels.contains("A"));
}

TEST_F(DeviceEvents, DetachingTheSessionsPhone) {
  struct Case {
    const char* name;
    bool auto_connect;
    std::uint32_t detached;
    bool ends;
  };
  const Case cases[] = {
      {"another phone", true, 2, false},
      {"auto-connect on", true, 1, true},
      {"auto-connect off", false, 1, true},
  };
  for (const Case& cc : cases) {
    SCOPED_TRACE(cc.name);
    listen_afresh();
    Controller& ctl = c();
    auto script = std::make_shared<BackendScript>();
    ctl.devices = {phone("A", 1), phone("B", 2)};
    ctl.settings.stored.auto_connect = cc.auto_connect;
    ctl.connect_requested = !cc.auto_connect;
    ctl.session = fake_session("A", 1, script);
    ctl.health.session_started("s", kWall0);
    const std::size_t before = recorded().size();
    apply(UsbmuxEvent::Detached{cc.detached});
    EXPECT_EQ(ctl.session.has_value(), !cc.ends);
    const auto kinds = recorded_kinds();
    const std::vector<EventKind> added(kinds.begin() + before, kinds.end());
    if (!cc.ends) {
      EXPECT_EQ(added, std::vector<EventKind>{EventKind::UsbDetached});
      EXPECT_FALSE(ctl.last_error);
      continue;
    }
    EXPECT_EQ(added, (std::vector<EventKind>{EventKind::UsbDetached, EventKind::TunnelStopped}));
    EXPECT_FALSE(recorded().back().detail);
    EXPECT_EQ(script->taken(), std::vector<std::string>{"stop"});
    EXPECT_EQ(ctl.last_error, ipc::ErrorReason(ErrorCode::PhoneGone));
    EXPECT_EQ(ctl.connect_requested, false);
    // With auto-connect on a connect is armed (the phone choice decides about phone B); off, the wish is gone.
    EXPECT_EQ(ctl.next_connect_attempt.has_value(), cc.auto_connect);
  }
}

// Another phone going arms a connect only when none is scheduled (a connect that found no clear choice
// cleared it): a running back-off keeps its time.
TEST_F(DeviceEvents, AnotherPhoneGoingLeavesAScheduledAttemptAlone) {
  for (const bool scheduled : {true, false}) {
    SCOPED_TRACE(scheduled ? "an attempt scheduled" : "none scheduled");
    listen_afresh();
    Controller& ctl = c();
    ctl.devices = {phone("A", 1), phone("B", 2)};
    ctl.failures = 4;
    const std::optional<MonoTime> planned = scheduled ? std::optional<MonoTime>(time_->now() + 16s) : std::nullopt;
    ctl.next_connect_attempt = planned;
    time_->advance(1s);
    apply(UsbmuxEvent::Detached{2});
    EXPECT_EQ(serials(), std::vector<std::string>{"A/1"});
    EXPECT_EQ(ctl.next_connect_attempt, scheduled ? planned : std::optional<MonoTime>(time_->now()));
    EXPECT_EQ(ctl.failures, 4u);
  }
}

// A session that ends before its checks could judge it did not succeed, whatever ended it: an unplug, or
// usbmuxd closing its connection, hands on the failures the session started with, as the phone's own quick
// ends do, so the back-off climbs whichever of the unplug and the watch's end comes first. The phone
// plugged in again is still tried at once. Each case starts after four refused hellos; the hello after the
// end is refused too.
TEST_F(DeviceEvents, AQuickSessionEndedByAnUnplugOrUsbmuxdKeepsTheBackOff) {
  enum class End { Unplug, UnplugThenWatch, WatchThenUnplug, UsbmuxdClosed };
  struct Case {
    const char* name;
    End end;
    Duration lived;
    std::uint32_t failures;  // after the refused hello
    Duration retry_in;
  };
  const Case cases[] = {
      {"unplug", End::Unplug, 1s, 5, 30s},
      {"unplug, then the watch's end", End::UnplugThenWatch, 1s, 5, 30s},
      {"the watch's end, then unplug", End::WatchThenUnplug, 1s, 5, 30s},
      {"usbmuxd closed", End::UsbmuxdClosed, 1s, 5, 30s},
      {"unplug past the window", End::Unplug, 20s, 1, 2s},
      {"usbmuxd closed past the window", End::UsbmuxdClosed, 20s, 1, 2s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    listen_afresh();
    Controller& ctl = c();
    ctl.devices = {phone("A", 1)};
    ctl.failures = 4;
    keep_session(ctl, fake_session("A", 1, std::make_shared<BackendScript>()));
    const std::uint64_t number = ++ctl.session_counter;
    time_->advance(k.lived);
    const auto watch_ended = [&] { block_on(handle_session_event(ctl, SessionEvent::TaskEnded{number}, events_tx_)); };
    switch (k.end) {
      case End::Unplug:
        apply(UsbmuxEvent::Detached{1});
        break;
      case End::UnplugThenWatch:
        apply(UsbmuxEvent::Detached{1});
        watch_ended();
        break;
      case End::WatchThenUnplug:
        watch_ended();
        apply(UsbmuxEvent::Detached{1});
        break;
      case End::UsbmuxdClosed: {
        apply(std::nullopt);
        // The next connection step listens again.
        auto [tx, rx] = async::channel<UsbmuxEvent>(mux::kEventCapacity);
        ctl.usbmux_events = std::move(rx);
        usb_ = std::move(tx);
        break;
      }
    }
    ASSERT_FALSE(ctl.session);
    time_->advance(1s);
    apply(UsbmuxEvent::Attached{phone("A", 1)});
    EXPECT_EQ(ctl.next_connect_attempt, time_->now());
    block_on(connect(ctl, events_tx_));  // nothing listens at usbmuxd's address: the hello fails
    EXPECT_FALSE(ctl.session);
    EXPECT_EQ(ctl.failures, k.failures);
    EXPECT_EQ(ctl.next_connect_attempt, time_->now() + k.retry_in);
  }
}

TEST_F(DeviceEvents, AClosedListenerForgetsEveryPhoneAndEndsTheSession) {
  log::Capture capture(log::LevelFilter::Warn);
  Controller& ctl = c();
  auto script = std::make_shared<BackendScript>();
  apply(UsbmuxEvent::Attached{phone("A", 1)});
  apply(UsbmuxEvent::Attached{phone("B", 2)});
  ctl.labels["A"] = ipc::DeviceLabel{"Ann", std::nullopt};
  ctl.describing.erase("A");
  ASSERT_TRUE(ctl.describing.contains("B"));
  ctl.session = fake_session("A", 1, script);
  ctl.health.session_started("s", kWall0);
  const std::size_t before = recorded().size();

  apply(std::nullopt);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "usbmuxd connection closed"));
  EXPECT_FALSE(ctl.usbmux_events);
  EXPECT_TRUE(ctl.usbmux_listening);  // until the next connection step
  EXPECT_TRUE(ctl.devices.empty());
  EXPECT_TRUE(ctl.labels.empty());
  EXPECT_TRUE(ctl.describing.empty());
  EXPECT_FALSE(ctl.session);
  EXPECT_EQ(ctl.next_usbmuxd_attempt, time_->now() + 2s);
  const auto kinds = recorded_kinds();
  EXPECT_EQ(std::vector<EventKind>(kinds.begin() + before, kinds.end()),
            (std::vector<EventKind>{EventKind::UsbDetached, EventKind::UsbDetached, EventKind::TunnelStopped}));
  EXPECT_EQ(build_status(ctl).state, ipc::PhoneState(ipc::PhoneState::NoPhone{}));
}

// ---- Against the phone simulator's usbmuxd ----

std::string phone_entry(const std::string& serial, int id, const char* connection = "USB") {
  return R"({"serial":")" + serial + R"(","device_id":)" + std::to_string(id) + R"(,"connection":")" + connection +
         R"(","services":["lockdown"]})";
}

class DeviceWatchSim : public Running {
 protected:
  // Starts the simulator with `phones` (scenario entries) and a controller watching its usbmuxd.
  bool start_with(const std::vector<std::string>& phones, bool auto_connect = false) {
    sim_ = start_phones(phones, skip_);
    if (!sim_) return false;
    ControllerConfig cfg = config();
    cfg.usbmuxd = mux::Endpoint{asio::ip::make_address_v4("127.0.0.1"), sim_->usbmuxd_port()};
    settings::Stored stored;
    stored.auto_connect = auto_connect;
    cfg.settings.value = SettingsSource::InMemory{stored};
    make(std::move(cfg)).connect_step = connects_.step();
    return true;
  }
  void control(const std::string& command) { ASSERT_TRUE(sim_->control(command)) << command; }
  int logged(const log::Capture& capture, std::string_view prefix) const {
    int n = 0;
    for (const auto& r : capture.records()) n += r.message.starts_with(prefix);
    return n;
  }
  std::size_t count(EventKind kind) const {
    const auto kinds = recorded_kinds();
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
  }

  std::unique_ptr<qv::testing::PhoneSim> sim_;
  std::string skip_;
  Connects connects_;
};

TEST_F(DeviceWatchSim, ListensThenListsAndFollowsAttachAndDetach) {
  if (!start_with({phone_entry("SER-B", 2), phone_entry("SER-A", 1)})) GTEST_SKIP() << skip_;
  run_it();
  wait_idle();
  // The phones attached when Listen was answered come again as Attached events: repeats.
  EXPECT_TRUE(eventually([&] { return time_->asleep_until() && status().devices.size() == 2; }));
  EXPECT_EQ(status().devices, (std::vector<std::string>{"SER-A", "SER-B"}));
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::Idle{}));
  const auto log = sim_->control(R"({"cmd":"log"})");
  ASSERT_TRUE(log);
  std::vector<std::string> requests;
  for (const auto& entry : *log->find("log")->as_array()) {
    const auto* kind = entry.find("usbmuxd");
    if (kind && kind->as_string()) requests.push_back(*kind->as_string());
  }
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "Listen");
  EXPECT_EQ(requests[1], "ListDevices");
  const ipc::DeviceLabel label{"Test iPhone", "iPhone14,2"};
  EXPECT_TRUE(eventually([&] { return status().labels.size() == 2; }));
  EXPECT_EQ(status().labels.at("SER-A"), label);

  control(R"({"cmd":"add_phone","phone":)" + phone_entry("SER-C", 3) + "}");
  EXPECT_TRUE(eventually([&] { return status().devices.size() == 3 && status().labels.size() == 3; }));
  control(R"({"cmd":"detach","serial":"SER-A"})");
  EXPECT_TRUE(eventually([&] { return status().devices == std::vector<std::string>{"SER-B", "SER-C"}; }));
  EXPECT_FALSE(status().labels.contains("SER-A"));
  EXPECT_EQ(count(EventKind::UsbAttached), 3u);
  EXPECT_EQ(count(EventKind::UsbDetached), 1u);
  EXPECT_TRUE(connects_.at.empty());
}

TEST_F(DeviceWatchSim, TwoPhonesAndNoChoiceAttemptNothing) {
  log::Capture capture(log::LevelFilter::Warn);
  if (!start_with({phone_entry("SER-A", 1), phone_entry("SER-B", 2)}, true)) GTEST_SKIP() << skip_;
  c().connect_step = [](Controller& ctl, const SessionEventSender& events) { return connect(ctl, events); };
  run_it();
  EXPECT_TRUE(eventually([&] { return status().devices.size() == 2; }));
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::ChoosePhone{}));
  EXPECT_EQ(logged(capture, "connect failed"), 0);
}

// A phone that usbmuxd also reaches over the network is listed (and attached) once, by its USB entry:
// the link leaves network entries out of the device list and turns their Attached messages into Other.
TEST_F(DeviceWatchSim, ANetworkPhoneIsLeftOut) {
  if (!start_with({phone_entry("SER-A", 1), phone_entry("SER-A", 2, "Network")})) GTEST_SKIP() << skip_;
  run_it();
  EXPECT_TRUE(eventually([&] { return status().devices.size() == 1; }));
  control(R"({"cmd":"add_phone","phone":)" + phone_entry("SER-N", 5, "Network") + "}");
  control(R"({"cmd":"add_phone","phone":)" + phone_entry("SER-B", 3) + "}");
  // Events come in order, so once SER-B is listed the network attach before it has been handled.
  EXPECT_TRUE(eventually([&] { return status().devices.size() == 2; }));
  EXPECT_EQ(status().devices, (std::vector<std::string>{"SER-A", "SER-B"}));
  EXPECT_EQ(count(EventKind::UsbAttached), 2u);
}

TEST_F(DeviceWatchSim, AUsbmuxdRestartTearsDownAndListsThePhonesAgain) {
  log::Capture capture(log::LevelFilter::Debug);
  if (!start_with({phone_entry("SER-A", 1), phone_entry("SER-B", 2)}, true)) GTEST_SKIP() << skip_;
  auto script = std::make_shared<BackendScript>();
  c().settings.stored.chosen_serial = "SER-A";
  c().session = fake_session("SER-A", 1, script);
  c().health.session_started("s", kWall0);
  run_it();
  EXPECT_TRUE(eventually([&] { return status().devices.size() == 2 && time_->asleep_until(); }));
  EXPECT_TRUE(std::holds_alternative<ipc::PhoneState::Connected>(status().state.value));

  control(R"({"cmd":"stop_usbmuxd"})");
  EXPECT_TRUE(eventually([&] { return status().devices.empty(); }));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "usbmuxd connection closed"));
  EXPECT_EQ(script->taken(), std::vector<std::string>{"stop"});
  EXPECT_EQ(count(EventKind::UsbDetached), 2u);
  EXPECT_EQ(recorded_kinds().back(), EventKind::TunnelStopped);
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::NoPhone{}));

  // While usbmuxd is down: a connection step every 2 s, each failing, and the status says so.
  wait_idle();
  const int failed_before = logged(capture, "usbmuxd not reachable: ");
  for (int step = 1; step <= 2; ++step) {
    for (int i = 0; i < 7; ++i) tick();
    EXPECT_EQ(logged(capture, "usbmuxd not reachable: "), failed_before + step - 1);
    tick();
    EXPECT_EQ(logged(capture, "usbmuxd not reachable: "), failed_before + step);
    EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::NoUsbService{}));
  }
  EXPECT_TRUE(connects_.at.empty());

  control(R"({"cmd":"start_usbmuxd"})");
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_TRUE(eventually([&] { return status().devices.size() == 2; }));
  EXPECT_EQ(count(EventKind::UsbAttached), 4u);
  // The connection step armed a connect inside its tick; the next tick starts it.
  EXPECT_TRUE(connects_.at.empty());
  tick();
  EXPECT_EQ(connects_.at.size(), 1u);
}

TEST_F(DeviceWatchSim, NoIPhoneIsLoggedOnceUntilSomethingHappens) {
  log::Capture capture(log::LevelFilter::Debug);
  if (!start_with({})) GTEST_SKIP() << skip_;
  run_it();
  wait_idle();
  for (int i = 0; i < 12; ++i) tick();
  EXPECT_EQ(logged(capture, "usbmuxd lists no iPhone"), 1);
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::NoPhone{}));

  control(R"({"cmd":"stop_usbmuxd"})");
  control(R"({"cmd":"start_usbmuxd"})");
  EXPECT_TRUE(eventually([&] { return capture.contains(log::Level::Warn, "usbmuxd connection closed"); }));
  wait_idle();
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_EQ(logged(capture, "usbmuxd lists no iPhone"), 2);
}

}  // namespace
}  // namespace qv::controller::testing
