/*
 * Pins down the JSON encoding and the equality of the IPC status snapshot. Two builders supply an
 * idle snapshot, with nearly every field at its default, and a connected one with each nested
 * record filled. The first test compares their encodings character for character. The second
 * encodes each nested record and state variant on its own. The third checks that changing any one
 * field makes a snapshot unequal to the unchanged one.
 */
#include "qv-ipc/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace qv::ipc;
using namespace std::chrono_literals;

// Encodes any value that has a write_json overload into a fresh string, so each expectation
// compares the whole output, including key order and how numbers are spelled.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  qv::json::Writer w(out);
  write_json(w, value);
  return out;
}

// A fixed whole-second instant for the health timestamps; having no fraction, it encodes without a
// decimal point.
const Timestamp kStatusT0 = Timestamp(1740816902s);  // 2025-03-01T08:15:02Z

// Only the state and auto_connect differ from their defaults. The expected JSON therefore shows
// how each empty field encodes: empty containers as [] and {}, absent optionals as null at the top
// level and in settings, an empty health record as {}, socks_port not at all, and the default
// strict DNS state as not_applicable.
StatusSnapshot idle_snapshot() {
  StatusSnapshot s;
  s.state = PhoneState::NoPhone{};
  s.settings.auto_connect = true;
  return s;
}

// A connected snapshot with every nested record filled.
StatusSnapshot full_snapshot() {
  StatusSnapshot s;
  s.state = PhoneState::Connected{"2.1", DnsMode::Phone};
  // Listed out of sorted order: the expected JSON keeps this order, while the labels map and
  // connects_failed below come out sorted by key.
  s.devices = {"SERIAL-B", "SERIAL-A"};
  s.selected = "SERIAL-B";
  s.wants_connection = true;
  PhoneView view;
  MetricsFrame frame;
  frame.carrier = "Carrier";
  frame.radio = "5G";
  frame.sharing = true;
  // The numbers exercise how values are spelled. There is a fraction, a short decimal, an integer
  // above 32 bits, a whole real (42.0 stays 42.0, unlike the integer thermal) and 1e-7, which the
  // expected text keeps in exponent form.
  frame.download = 1250000.5;
  frame.upload = 0.1;
  frame.session_bytes = 123456789012;
  frame.quality_score = 87;
  frame.latency = 42.0;
  frame.loss = 0.015;
  frame.battery = 0.8;
  frame.charging = false;
  frame.low_power = false;
  frame.thermal = 1;
  frame.exit_ok = true;
  frame.exit_latency = 1e-7;
  frame.connects_ok = 10;
  frame.connects_failed = std::map<std::string, std::int64_t>{{"timeout", 2}, {"refused", 1}};
  view.frame = frame;
  view.stale = true;
  // A missing sample encodes as null, and so does a non-finite reading inside a sample. Here the
  // infinite download becomes null, while 1 and 2 print as 1.0 and 2.0.
  view.trail = {TrailSample{1, 2}, std::nullopt, TrailSample{std::numeric_limits<double>::infinity(), 3.5}};
  UsbDetails usb;
  usb.model = "iPhone15,2";
  usb.os_version = "17.4";
  // An empty SimInfo encodes as {}, with each absent field left out.
  usb.sims = {SimInfo{"com.example", "001", "01"}, SimInfo{}};
  usb.baseband = "1.50";
  usb.sim_tray = "present";
  // fully_charged and wireless are never set here, yet they appear as false in the expected
  // output, because the battery record always writes its boolean flags.
  BatteryInfo battery;
  battery.level = 80;
  battery.charging = true;
  battery.external_connected = true;
  battery.watts = 12.5;
  battery.adapter_watts = 20;
  battery.health = 0.97;
  battery.cycles = 312;
  battery.design_capacity = 3200;
  battery.full_charge_capacity = 3100;
  battery.input_watts = 18.25;
  battery.minutes_to_full = 45;
  battery.temperature = 31.5;
  usb.battery = battery;
  view.usb = usb;
  s.phone = view;
  // The second label is empty and encodes as {}; the expected JSON lists SERIAL-A first even
  // though it is inserted second.
  s.labels = {{"SERIAL-B", DeviceLabel{"Anna's phone", "iPhone15,2"}}, {"SERIAL-A", DeviceLabel{}}};
  s.settings = SettingsView{true, "SERIAL-B", true};
  s.health.cause = IssueCause::PhoneNetwork;
  s.health.since = kStatusT0;
  // One hour before kStatusT0 plus 250 ms. The fraction's trailing zeros are dropped, so it prints
  // as .25 before the Z.
  s.health.last_issue = LastIssue{IssueCause::Channel, kStatusT0 - 3600s + 250ms, 12};
  s.socks_port = 50123;
  s.strict_dns = StrictDnsState::On{};
  return s;
}

// Each snapshot's encoding must equal its expected text exactly, so any change to field order, key
// spelling or number format breaks this test.
TEST(StatusSnapshot, EncodesExactly) {
  const std::vector<std::pair<StatusSnapshot, std::string>> cases = {
      {idle_snapshot(),
       R"({"state":{"state":"no_phone"},"devices":[],"selected":null,"wants_connection":false,"phone":null,)"
       R"("labels":{},"settings":{"auto_connect":true,"chosen_serial":null,"strict_dns":false},"health":{},)"
       R"("strict_dns":{"state":"not_applicable"}})"},
      {full_snapshot(),
       R"({"state":{"state":"connected","phone_version":"2.1","dns":"phone"},"devices":["SERIAL-B","SERIAL-A"],)"
       R"("selected":"SERIAL-B","wants_connection":true,"phone":{"frame":{"carrier":"Carrier","radio":"5G",)"
       R"("sharing":true,"download":1250000.5,"upload":0.1,"session_bytes":123456789012,"quality_score":87,)"
       R"("latency":42.0,"loss":0.015,"battery":0.8,"charging":false,"low_power":false,"thermal":1,"exit_ok":true,)"
       R"("exit_latency":1e-7,"connects_ok":10,"connects_failed":{"refused":1,"timeout":2}},"stale":true,)"
       R"("trail":[{"download":1.0,"upload":2.0},null,{"download":null,"upload":3.5}],"usb":{"model":"iPhone15,2",)"
       R"("os_version":"17.4","sims":[{"bundle":"com.example","mcc":"001","mnc":"01"},{}],"baseband":"1.50",)"
       R"("sim_tray":"present","battery":{"level":80,"charging":true,"external_connected":true,)"
       R"("fully_charged":false,"watts":12.5,"adapter_watts":20,"wireless":false,"health":0.97,"cycles":312,)"
       R"("design_capacity":3200,"full_charge_capacity":3100,"input_watts":18.25,"minutes_to_full":45,)"
       R"("temperature":31.5}}},"labels":{"SERIAL-A":{},"SERIAL-B":{"name":"Anna's phone","model":"iPhone15,2"}},)"
       R"("settings":{"auto_connect":true,"chosen_serial":"SERIAL-B","strict_dns":true},)"
       R"("health":{"cause":"phoneNetwork","since":"2025-03-01T08:15:02Z","lastIssue":{"cause":"channel",)"
       R"("ended":"2025-03-01T07:15:02.25Z","duration":12}},"socks_port":50123,"strict_dns":{"state":"on"}})"},
  };
  for (const auto& [snapshot, json] : cases) EXPECT_EQ(to_json(snapshot), json);
}

// Encodes the records and variants that the full snapshot leaves out.
TEST(StatusSnapshot, NestedRecordsEncodeExactly) {
  // A default PhoneState is the no_usb_service variant, just as a default StrictDnsState below is
  // not_applicable.
  EXPECT_EQ(to_json(PhoneState()), R"({"state":"no_usb_service"})");
  EXPECT_EQ(to_json(PhoneState(PhoneState::ChoosePhone{})), R"({"state":"choose_phone"})");
  EXPECT_EQ(to_json(PhoneState(PhoneState::Idle{})), R"({"state":"idle"})");
  EXPECT_EQ(to_json(PhoneState(PhoneState::Connecting{})), R"({"state":"connecting"})");
  EXPECT_EQ(to_json(PhoneState(PhoneState::Connected{"1.0", DnsMode::Unmanaged})),
            R"({"state":"connected","phone_version":"1.0","dns":"unmanaged"})");
  // The quotes and newline in the detail come back escaped; a reason built from an ErrorCode alone
  // has no detail key.
  EXPECT_EQ(to_json(PhoneState(PhoneState::Retrying{ErrorReason::tunnel("no \"wintun\"\n")})),
            R"({"state":"retrying","reason":{"code":"tunnel","detail":"no \"wintun\"\n"}})");
  EXPECT_EQ(to_json(PhoneState(PhoneState::Retrying{ErrorCode::ChosenPhoneMissing})),
            R"({"state":"retrying","reason":{"code":"chosen_phone_missing"}})");
  EXPECT_EQ(to_json(StrictDnsState()), R"({"state":"not_applicable"})");
  EXPECT_EQ(to_json(StrictDnsState(StrictDnsState::Off{"not started"})), R"({"state":"off","reason":"not started"})");
  EXPECT_EQ(to_json(StrictDnsState(StrictDnsState::Disabled{})), R"({"state":"disabled"})");
  EXPECT_EQ(to_json(StrictDnsState(StrictDnsState::Unknown{})), R"({"state":"unknown"})");
  // A frame with nothing set encodes as an empty object, so every frame field is optional and is
  // omitted when absent.
  EXPECT_EQ(to_json(MetricsFrame{}), "{}");
  BatteryInfo flags;
  flags.charging = true;
  flags.wireless = true;
  // The four battery flags appear even when false, while every unset optional is left out.
  EXPECT_EQ(to_json(flags), R"({"charging":true,"external_connected":false,"fully_charged":false,"wireless":true})");
  EXPECT_EQ(to_json(UsbDetails{}), R"({"sims":[]})");
  PhoneView usb_only;
  usb_only.usb = UsbDetails{};
  // stale and trail are written even at their defaults, while the absent frame is omitted.
  EXPECT_EQ(to_json(usb_only), R"({"stale":false,"trail":[],"usb":{"sims":[]}})");
  // NaN encodes as null, as infinity does, and negative zero keeps its sign.
  EXPECT_EQ(to_json(TrailSample{std::numeric_limits<double>::quiet_NaN(), -0.0}), R"({"download":null,"upload":-0.0})");
}

// Each lambda changes one field of a fresh full snapshot, often deep inside an optional. The
// result must differ from base, and the streamed index names any change that did not.
TEST(StatusSnapshot, EqualityComparesTheWholeSnapshot) {
  const StatusSnapshot base = full_snapshot();
  EXPECT_EQ(base, full_snapshot());
  using Change = std::function<void(StatusSnapshot&)>;
  // The changes include an absent level versus a level of 0 (base is 80), a null trail entry
  // becoming a default sample, a one-nanosecond shift of since, and Off with an empty reason
  // versus On.
  const std::vector<Change> changes = {
      [](auto& s) {
        // Same variant and version, only the DNS mode differs, so the payload of a variant takes
        // part in the comparison.
        s.state = PhoneState::Connected{"2.1", DnsMode::Public};
      },
      [](auto& s) { s.state = PhoneState::Retrying{ErrorReason::tunnel("x")}; },
      [](auto& s) { s.devices.pop_back(); },
      [](auto& s) { s.selected.reset(); },
      [](auto& s) { s.wants_connection = false; },
      [](auto& s) { s.phone->stale = false; },
      [](auto& s) { s.phone->frame->connects_failed->at("timeout") = 3; },
      [](auto& s) { s.phone->frame->exit_ok.reset(); },
      [](auto& s) { s.phone->trail[1] = TrailSample{}; },
      [](auto& s) { s.phone->usb->sims[1].mnc = "02"; },
      [](auto& s) { s.phone->usb->battery->level.reset(); },
      [](auto& s) { s.phone->usb->battery->level = 0; },
      [](auto& s) { s.labels["SERIAL-A"].name = "x"; },
      [](auto& s) { s.settings.strict_dns = false; },
      [](auto& s) { s.health.last_issue->duration.reset(); },
      [](auto& s) { s.health.since = *s.health.since + 1ns; },
      [](auto& s) { s.socks_port.reset(); },
      [](auto& s) { s.strict_dns = StrictDnsState::Off{""}; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    StatusSnapshot changed = full_snapshot();
    changes[i](changed);
    EXPECT_NE(changed, base) << "change " << i;
  }
}

}  // namespace
