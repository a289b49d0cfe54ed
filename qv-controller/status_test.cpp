/*
 * Checks the status building rules against a controller from the ControllerTest fixture: the order
 * in which phone states win, which snapshot fields come from a session, the exact encoded status
 * line, that equal publications do not wake subscribers, the frame age thresholds, phone selection
 * and the token handling of describe results. Table tests reuse one controller or sample and set
 * every input for each case, so no case sees state left by the one before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv-controller/controller_state.h"
#include "qv-controller/controller_test_util.h"
#include "qv-ipc/line.h"
#include "qv-ipc/response.h"

namespace qv::controller::testing {
namespace {

using ipc::ErrorCode;
using ipc::ErrorReason;
using ipc::PhoneState;

// ---- The state rules ----

struct StateCase {
  const char* name;
  // Defaults describe a listening service with auto-connect on and nothing else set; each case
  // overrides what its rule needs plus fields a lower rule would react to, so a match shows the
  // higher rule wins.
  bool listening = true;
  bool session = false;
  bool connecting = false;
  std::vector<mux::UsbmuxDevice> devices;
  bool auto_connect = true;
  bool user_disconnected = false;
  bool connect_requested = false;
  std::optional<std::string> chosen{};
  std::optional<ErrorReason> last_error{};
  PhoneState expected;
};

TEST_F(ControllerTest, StateRulesInTheirOrder) {
  const std::vector<mux::UsbmuxDevice> one{phone("A", 1)};
  const std::vector<mux::UsbmuxDevice> two{phone("A", 1), phone("B", 2)};
  const ErrorReason gone(ErrorCode::PhoneGone);
  const ErrorReason missing(ErrorCode::ChosenPhoneMissing);
  // Several cases carry inputs that would trigger a later rule, e.g. "choose" has a last error but
  // two devices and no choice, so ChoosePhone wins over Retrying.
  const StateCase cases[] = {
      // 1: no usbmuxd outweighs everything else.
      {.name = "no usbmuxd",
       .listening = false,
       .session = true,
       .connecting = true,
       .devices = one,
       .last_error = gone,
       .expected = PhoneState::NoUsbService{}},
      // 2: a session.
      {.name = "session",
       .session = true,
       .connecting = true,
       .devices = {},
       .expected = PhoneState::Connected{"2.4", ipc::DnsMode::Phone}},
      // 3: a connect running.
      {.name = "connecting",
       .connecting = true,
       .devices = {},
       .user_disconnected = true,
       .expected = PhoneState::Connecting{}},
      // 4: no phone.
      {.name = "no phone", .devices = {}, .chosen = "A", .last_error = gone, .expected = PhoneState::NoPhone{}},
      // 5: no wish to connect.
      {.name = "user disconnected", .devices = two, .user_disconnected = true, .expected = PhoneState::Idle{}},
      {.name = "auto off, not requested", .devices = one, .auto_connect = false, .expected = PhoneState::Idle{}},
      // 6: several phones and no choice.
      {.name = "choose", .devices = two, .last_error = gone, .expected = PhoneState::ChoosePhone{}},
      // 7: the chosen phone is missing, whatever the last error.
      {.name = "chosen missing",
       .devices = two,
       .chosen = "C",
       .last_error = gone,
       .expected = PhoneState::Retrying{missing}},
      // 8: the last error.
      {.name = "retrying", .devices = one, .last_error = gone, .expected = PhoneState::Retrying{gone}},
      {.name = "auto off, requested, chosen listed",
       .devices = two,
       .auto_connect = false,
       .connect_requested = true,
       .chosen = "B",
       .last_error = gone,
       .expected = PhoneState::Retrying{gone}},
      // 9: wanted and due.
      {.name = "one phone", .devices = one, .expected = PhoneState::Connecting{}},
      {.name = "chosen listed", .devices = two, .chosen = "B", .expected = PhoneState::Connecting{}},
  };
  Controller& ctl = make();
  for (const StateCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    ctl.usbmux_listening = sc.listening;
    if (sc.session) {
      ctl.session = fake_session("A", 1, std::make_shared<BackendScript>());
    } else {
      // The session must be cleared explicitly because the controller carries over from the
      // previous case.
      ctl.session.reset();
    }
    ctl.connecting = sc.connecting;
    ctl.devices = sc.devices;
    ctl.settings.stored.auto_connect = sc.auto_connect;
    ctl.settings.stored.user_disconnected = sc.user_disconnected;
    ctl.connect_requested = sc.connect_requested;
    ctl.settings.stored.chosen_serial = sc.chosen;
    ctl.last_error = sc.last_error;
    const ipc::StatusSnapshot s = build_status(ctl);
    EXPECT_EQ(s.state, sc.expected);
    // The expected flag with auto-connect on is the negation of user_disconnected and with it off
    // is connect_requested, so "auto off, requested, chosen listed" wants a connection and, its
    // chosen B being listed, falls through to its last error.
    EXPECT_EQ(s.wants_connection, sc.auto_connect ? !sc.user_disconnected : sc.connect_requested);
  }
}

TEST_F(ControllerTest, SnapshotFieldsWithAndWithoutASession) {
  Controller& ctl = make();
  ctl.usbmux_listening = true;
  ctl.devices = {phone("A", 1), phone("B", 2)};
  ctl.settings.stored.chosen_serial = "B";
  ctl.settings.stored.strict_dns = false;
  ctl.labels["A"] = ipc::DeviceLabel{"Ann", "iPhone14,2"};

  ipc::StatusSnapshot s = build_status(ctl);
  EXPECT_EQ(s.devices, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s.selected, "B");  // the chosen phone without a session
  EXPECT_FALSE(s.socks_port);
  EXPECT_EQ(s.strict_dns, ipc::StrictDnsState(ipc::StrictDnsState::NotApplicable{}));
  // Settings mirror the stored values, with auto_connect keeping its default of true.
  EXPECT_EQ(s.settings, (ipc::SettingsView{true, "B", false}));
  EXPECT_EQ(s.labels, ctl.labels);
  // No metrics frame was set, and the test expects no phone view.
  EXPECT_FALSE(s.phone);

  ctl.session = fake_session("A", 1, std::make_shared<BackendScript>());
  ctl.session->strict_dns = ipc::StrictDnsState::Off{"not started"};
  s = build_status(ctl);
  EXPECT_EQ(s.selected, "A");  // the session's phone
  // The fake session's relay is expected on port 1080 while its backend is present.
  EXPECT_EQ(s.socks_port, 1080);
  EXPECT_EQ(s.strict_dns, ipc::StrictDnsState(ipc::StrictDnsState::Off{"not started"}));

  // Without its backend (taken out for a switch or a stop) the session reports no SOCKS port.
  ctl.session->backend.reset();
  EXPECT_FALSE(build_status(ctl).socks_port);
}

// The published snapshot is the control protocol's status record, byte for byte.
TEST_F(ControllerTest, ConnectedSnapshotEncodesAsTheStatusRecord) {
  Controller& ctl = make();
  ctl.usbmux_listening = true;
  ctl.devices = {phone("A", 1)};
  // A label without a model encodes with the name only.
  ctl.labels["A"] = ipc::DeviceLabel{"Ann", std::nullopt};
  ctl.session = fake_session("A", 1, std::make_shared<BackendScript>());
  ipc::MetricsFrame frame;
  frame.carrier = "Carrier";
  frame.exit_ok = true;
  ctl.metrics.frame = frame;
  // The trail's empty entry encodes as JSON null and keeps its position.
  ctl.metrics.trail = {ipc::TrailSample{1.5, 0.25}, std::nullopt};
  // One second old is below the stale age, so stale is false.
  ctl.metrics.taken_at = time_->now() - 1s;
  ctl.health.session_started("s", kWall0 - 20s);
  // Two failing Channel samples applied in turn are what the test relies on for health to name the
  // channel as cause; no last_issue appears in the expected line.
  for (int i = 0; i < 2; ++i) ctl.health.apply_transitions(ctl.health.sample(monitor::Item::Channel, false, kWall0));

  // Settings show a null chosen serial while selected is A, because selected comes from the
  // session.
  const std::string line = ipc::encode_line(ipc::Response::Status{build_status(ctl)});
  EXPECT_EQ(line, R"({"type":"status","snapshot":{"state":{"state":"connected","phone_version":"2.4","dns":"phone"},)"
                  R"("devices":["A"],"selected":"A","wants_connection":true,)"
                  R"("phone":{"frame":{"carrier":"Carrier","exit_ok":true},"stale":false,)"
                  R"("trail":[{"download":1.5,"upload":0.25},null]},"labels":{"A":{"name":"Ann"}},)"
                  R"("settings":{"auto_connect":true,"chosen_serial":null,"strict_dns":true},)"
                  R"("health":{"cause":"channel","since":"2025-03-07T10:00:00Z"},"socks_port":1080,)"
                  R"("strict_dns":{"state":"on"}}})"
                  "\n");
}

TEST_F(ControllerTest, EqualPublicationsWakeSubscribersOnce) {
  Controller& ctl = make();
  ctl.usbmux_listening = true;
  StatusReceiver watcher = built_->handle.status;
  // Borrowing first marks the current value seen, so has_changed afterwards reflects only these
  // publications.
  watcher.borrow_and_update();

  publish_status(ctl);
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_EQ(watcher.borrow_and_update().state, PhoneState(PhoneState::NoPhone{}));
  // Publishing an unchanged controller leaves the receiver unchanged.
  publish_status(ctl);
  EXPECT_FALSE(watcher.has_changed());

  // A change deep inside (a label's model) is a change.
  ctl.devices = {phone("A", 1)};
  ctl.labels["A"] = ipc::DeviceLabel{"Ann", "iPhone14,2"};
  publish_status(ctl);
  watcher.borrow_and_update();
  ctl.labels["A"].model = "iPhone15,3";
  publish_status(ctl);
  EXPECT_TRUE(watcher.has_changed());
  // This equal publication adds nothing, but the flag from the previous change stays set until the
  // borrow clears it, which is why the check comes only after one more publication.
  publish_status(ctl);
  watcher.borrow_and_update();
  publish_status(ctl);
  EXPECT_FALSE(watcher.has_changed());
}

// ---- Phone view ----

TEST(PhoneViewTest, FixedAgesInWholeSeconds) {
  phone_api::MetricsSample sample;
  ipc::MetricsFrame frame;
  frame.carrier = "C";
  sample.frame = frame;
  sample.trail = {ipc::TrailSample{1, 2}};
  sample.taken_at = kMono0;
  ipc::UsbDetails usb;
  usb.model = "iPhone14,2";

  struct Case {
    Duration age;
    bool frame;
    bool stale;
  };
  // Ages are offsets from kMono0 on both sides of each threshold: 2900 ms and 3 s around the stale
  // age, 5999 ms and 6 s around the age where the frame is dropped.
  const Case cases[] = {
      {-5s, true, false},  // a time ahead counts as age zero
      {0s, true, false},    {2900ms, true, false}, {3s, true, true},
      {5999ms, true, true}, {6s, false, false},    {60s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    const auto with_usb = build_phone_view(sample, kMono0 + c.age, usb);
    // With USB details some view exists at every age.
    ASSERT_TRUE(with_usb);
    const auto without = build_phone_view(sample, kMono0 + c.age, std::nullopt);
    if (c.frame) {
      EXPECT_EQ(with_usb->frame, frame);
      EXPECT_EQ(with_usb->stale, c.stale);
      EXPECT_EQ(with_usb->trail, sample.trail);
      EXPECT_EQ(with_usb->usb, usb);
      ASSERT_TRUE(without);
      EXPECT_FALSE(without->usb);
    } else {
      // Past the gone age only the USB details remain.
      EXPECT_EQ(*with_usb, (ipc::PhoneView{std::nullopt, false, {}, usb}));
      EXPECT_FALSE(without);
    }
  }
  // An empty sample without USB details gives no view at all.
  EXPECT_FALSE(build_phone_view(phone_api::MetricsSample{}, kMono0, std::nullopt));
}

// ---- Phone choice and labels ----

TEST(SelectPhoneTest, Table) {
  const std::vector<mux::UsbmuxDevice> none;
  const std::vector<mux::UsbmuxDevice> one{phone("A", 1)};
  // Holds three devices with serial B twice, so chosen B picks the first, id 2, and no choice is
  // Ambiguous.
  const std::vector<mux::UsbmuxDevice> two{phone("A", 1), phone("B", 2), phone("B", 3)};
  struct Case {
    const std::vector<mux::UsbmuxDevice>* devices;
    std::optional<std::string> chosen;
    Selection kind;
    std::uint32_t id = 0;
  };
  // The "b" case is Missing because serials compare exactly, case included.
  const Case cases[] = {
      {&none, std::nullopt, Selection::Missing},
      {&none, "A", Selection::Missing},
      {&one, std::nullopt, Selection::Found, 1},
      {&one, "B", Selection::Missing},
      {&two, std::nullopt, Selection::Ambiguous},
      {&two, "B", Selection::Found, 2},
      {&two, "b", Selection::Missing},
  };
  for (const Case& c : cases) {
    const PhoneSelection s = select_phone(*c.devices, c.chosen);
    EXPECT_EQ(s.kind, c.kind);
    if (c.kind == Selection::Found) {
      EXPECT_EQ(s.device->device_id, c.id);
    }
  }
}

TEST_F(ControllerTest, LabelsComeFromDescribeTasksWithMatchingTokens) {
  Controller& ctl = make();
  auto [events_tx, events_rx] = async::channel<SessionEvent>(kSessionEventCapacity);
  ctl.devices = {phone("A", 1), phone("B", 2)};
  ctl.labels["A"] = ipc::DeviceLabel{"Ann", std::nullopt};
  describe_new_phones(ctl, events_tx);
  // Only B is described because A already has a label, and its token is the first one, 1.
  ASSERT_EQ(ctl.describing.size(), 1u);
  EXPECT_EQ(ctl.describing.at("B").token, 1u);
  describe_new_phones(ctl, events_tx);  // nothing new
  // B already has a task in flight, so the counter did not move.
  EXPECT_EQ(ctl.describe_counter, 1u);

  // usbmuxd is not reachable here: the describe still reports, without name and model.
  auto ev = block_on(events_rx.recv());
  ASSERT_TRUE(ev);
  auto* d = std::get_if<SessionEvent::Described>(&ev->kind);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->serial, "B");
  EXPECT_EQ(d->token, 1u);
  EXPECT_FALSE(d->name);

  // A token that no longer matches (the phone was forgotten and described again) changes nothing.
  forget_phone(ctl, "B");
  describe_new_phones(ctl, events_tx);
  // Forgetting aborted the first task and removed its entry, so B counts as new again and gets
  // token 2.
  EXPECT_EQ(ctl.describing.at("B").token, 2u);
  // The event with the old token 1 leaves labels untouched; the matching token 2 then sets the
  // label and clears the describing entry.
  handle_described(ctl, SessionEvent::Described{"B", "Old", "Old", 1});
  EXPECT_FALSE(ctl.labels.contains("B"));
  handle_described(ctl, SessionEvent::Described{"B", "Bea", "iPhone15,3", 2});
  EXPECT_EQ(ctl.labels.at("B"), (ipc::DeviceLabel{"Bea", "iPhone15,3"}));
  EXPECT_FALSE(ctl.describing.contains("B"));

  // A phone that is no longer listed gets no label.
  describe_new_phones(ctl, events_tx);
  ctl.devices = {phone("B", 2)};
  forget_phone(ctl, "A");
  // A hand-made entry with token 7 and no task stands for a describe that finishes after A left
  // the list; even with a matching token it yields no label and its entry is removed.
  ctl.describing["A"] = Describing{7, {}};
  handle_described(ctl, SessionEvent::Described{"A", "Ann", std::nullopt, 7});
  EXPECT_FALSE(ctl.labels.contains("A"));
  EXPECT_FALSE(ctl.describing.contains("A"));
}

TEST_F(ControllerTest, StalePhonesAreLabelsThenDescribesNotListed) {
  Controller& ctl = make();
  ctl.labels["C"] = {};
  ctl.labels["A"] = {};
  ctl.labels["E"] = {};
  ctl.describing["D"] = Describing{1, {}};
  ctl.describing["B"] = Describing{2, {}};
  ctl.describing["E"] = Describing{3, {}};
  const std::vector<mux::UsbmuxDevice> list{phone("A", 1), phone("B", 2)};
  // E is both labelled and being described, so it appears twice, labels first.
  EXPECT_EQ(stale_phones(ctl, list), (std::vector<std::string>{"C", "E", "D", "E"}));
  // Forgetting E twice is harmless, leaving only A's label and B's describe entry.
  for (const auto& serial : stale_phones(ctl, list)) forget_phone(ctl, serial);
  EXPECT_EQ(ctl.labels.size(), 1u);
  EXPECT_EQ(ctl.describing.size(), 1u);
}

}  // namespace
}  // namespace qv::controller::testing
