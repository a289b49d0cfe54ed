// The environment facts: each key's text, the snapshot parts that leave keys out, and the computer facts.
#include "qv-diag/environment.h"

#include <gtest/gtest.h>

#include "qv-diag/system_facts.h"
#include "qv-diag/test_queries.h"

namespace qv::diagnostics {
namespace {

using ipc::ErrorCode;
using ipc::ErrorReason;
using ipc::PhoneState;

// Covers each PhoneState alternative, both codes that carry their detail, and two codes that drop
// it.
TEST(EnvironmentState, EveryStateHasItsText) {
  struct Case {
    PhoneState state;
    std::string text;
  };
  const Case cases[] = {
      {PhoneState::NoUsbService{}, "no usb service"},
      {PhoneState::NoPhone{}, "no phone"},
      {PhoneState::ChoosePhone{}, "choose phone"},
      {PhoneState::Idle{}, "idle"},
      {PhoneState::Connecting{}, "connecting"},
      {PhoneState::Connected{"2.1", ipc::DnsMode::Public}, "connected (phone 2.1, dns public)"},
      {PhoneState::Connected{"3", ipc::DnsMode::Unmanaged}, "connected (phone 3, dns unmanaged)"},
      {PhoneState::Retrying{ErrorReason::internal("x")}, "retrying (internal: x)"},
      {PhoneState::Retrying{ErrorReason::tunnel("no adapter")}, "retrying (tunnel: no adapter)"},
      {PhoneState::Retrying{ErrorReason(ErrorCode::PhoneGone)}, "retrying (phone_gone)"},
      {PhoneState::Retrying{ErrorReason::resolver_port_busy(53)}, "retrying (resolver_port_busy)"},
  };
  for (const Case& c : cases) EXPECT_EQ(state_text(c.state), c.text);
}

// ProductName says "Windows 10 Pro", but build 22631 is at least 22000, so the expected text reads
// "Windows 11 Pro 23H2 (build 22631)", with the display version placed before the build.
TEST(EnvironmentMap, MinimalSnapshotGivesTheAlwaysPresentKeysInByteOrder) {
  testing::FakeComputer pc;
  pc.env["PROCESSOR_ARCHITECTURE"] = "AMD64";
  pc.values[{"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"}] = "Windows 10 Pro";
  pc.values[{"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild"}] = "22631";
  pc.values[{"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "DisplayVersion"}] = "23H2";
  ipc::StatusSnapshot snap;
  snap.state = PhoneState::Idle{};
  // NotApplicable adds no StrictDns key.
  snap.strict_dns = ipc::StrictDnsState::NotApplicable{};
  // Empty checks leave out Checks, and no phone view leaves out every phone key, so exactly the
  // six fixed keys remain.
  const EnvironmentMap env = build_environment(snap, {}, pc.queries());
  // Listed in std::map byte order; the map comparison also fails on any extra key.
  const EnvironmentMap want = {
      {"Architecture", "AMD64"}, {"Health", "ok"},
      {"Quorvanta", "1.0.0"},    {"Settings", "auto connect off, phone auto"},
      {"State", "idle"},         {"Windows", "Windows 11 Pro 23H2 (build 22631)"},
  };
  EXPECT_EQ(env, want);
}

TEST(EnvironmentMap, FullSnapshot) {
  // No registry or environment values are set, so Architecture falls back to "unknown" and Windows
  // to the bare word.
  testing::FakeComputer pc;
  ipc::StatusSnapshot snap;
  snap.state = PhoneState::Connected{"2.1", ipc::DnsMode::Phone};
  snap.strict_dns = ipc::StrictDnsState::Off{"not started"};
  snap.settings.auto_connect = true;
  snap.settings.chosen_serial = "SER1";
  // Health shows issue_cause_to_value's string for this cause, "phoneNetwork".
  snap.health.cause = ipc::IssueCause::PhoneNetwork;
  ipc::PhoneView view;
  view.frame = ipc::MetricsFrame{};
  view.frame->carrier = "Carrier A";
  view.frame->radio = "5G";
  ipc::UsbDetails usb;
  usb.model = "iPhone15,4";
  usb.os_version = "18.1";
  // The middle SIM has only an mnc, so it gives no text and is missing from SIMs. "com.apple.X"
  // loses its prefix, and "Y" is kept whole.
  usb.sims = {{"com.apple.X", "310", "260"}, {std::nullopt, std::nullopt, "1"}, {"Y", "311", "480"}};
  usb.baseband = "1.2.3";
  usb.sim_tray = "kCTSIMSupportSIMTrayAbsent";
  view.usb = usb;
  snap.phone = view;
  std::vector<ipc::Check> checks = {{ipc::CheckId::Usbmuxd, true, {}}, {ipc::CheckId::Phone, false, {}}};

  const EnvironmentMap env = build_environment(snap, checks, pc.queries());
  std::vector<std::string> keys;
  for (const auto& [k, v] : env) keys.push_back(k);
  // Capitals sort before lower case in byte order, so "iPhone" comes last and "SIMs" comes before
  // "Settings".
  EXPECT_EQ(keys, (std::vector<std::string>{"Architecture", "Baseband", "Checks", "Health", "Phone", "Quorvanta",
                                            "SIMs", "Settings", "State", "StrictDns", "Windows", "iPhone"}));
  EXPECT_EQ(env.at("Architecture"), "unknown");
  EXPECT_EQ(env.at("Windows"), "Windows");
  EXPECT_EQ(env.at("State"), "connected (phone 2.1, dns phone)");
  EXPECT_EQ(env.at("StrictDns"), "off (not started)");
  EXPECT_EQ(env.at("Settings"), "auto connect on, phone SER1");
  EXPECT_EQ(env.at("Health"), "phoneNetwork");
  EXPECT_EQ(env.at("Checks"), "usbmuxd ok, phone fail");
  EXPECT_EQ(env.at("Phone"), "Carrier A \u00B7 5G");
  EXPECT_EQ(env.at("iPhone"), "iPhone 15 (iPhone15,4) \u00B7 iOS 18.1");
  // The frame names Carrier A, so it is appended as the data line.
  EXPECT_EQ(env.at("SIMs"), "X 310-260, Y 311-480 \u00B7 data on Carrier A");
  EXPECT_EQ(env.at("Baseband"), "1.2.3 \u00B7 no SIM tray (eSIM only)");
}

TEST(EnvironmentMap, PhoneViewVariants) {
  testing::FakeComputer pc;
  // Builds a default snapshot around the view and keeps only the phone keys and StrictDns.
  // StrictDns never appears, which shows the default strict state adds nothing.
  auto phone_keys = [&](const ipc::PhoneView& view) {
    ipc::StatusSnapshot snap;
    snap.phone = view;
    EnvironmentMap env = build_environment(snap, {}, pc.queries());
    EnvironmentMap out;
    for (const char* k : {"Phone", "iPhone", "SIMs", "Baseband", "StrictDns"}) {
      if (env.contains(k)) out[k] = env[k];
    }
    return out;
  };

  // Without a frame: "not connected", and no carrier in SIMs.
  ipc::PhoneView no_frame;
  no_frame.usb = ipc::UsbDetails{};
  // An unknown product type appears both as the name and as the type.
  no_frame.usb->model = "iPhone99,1";
  // "com.applesauce" has no dot after "com.apple", so it is kept whole.
  no_frame.usb->sims = {{"com.applesauce", std::nullopt, std::nullopt}};
  no_frame.usb->baseband = "1.2.3";
  // This tray state has an extra "s" and matches no entry, so Baseband is just "1.2.3".
  no_frame.usb->sim_tray = "kCTSIMSupportSIMTrayInsertedWithSIMs";
  EXPECT_EQ(phone_keys(no_frame), (EnvironmentMap{{"Phone", "not connected"},
                                                  {"iPhone", "iPhone99,1 (iPhone99,1)"},
                                                  {"SIMs", "com.applesauce"},
                                                  {"Baseband", "1.2.3"}}));

  // A frame with only a radio; no SIM texts; a tray without a baseband.
  ipc::PhoneView radio_only;
  radio_only.frame = ipc::MetricsFrame{};
  radio_only.frame->radio = "LTE";
  radio_only.usb = ipc::UsbDetails{};
  // An mcc alone gives no SIM text, hence no SIMs key. The tray is ignored without a baseband, and
  // without a model there is no iPhone key.
  radio_only.usb->sims = {{std::nullopt, "310", std::nullopt}};
  radio_only.usb->sim_tray = "kCTSIMSupportSIMTrayAbsent";
  EXPECT_EQ(phone_keys(radio_only), (EnvironmentMap{{"Phone", "LTE"}}));

  // A frame with neither carrier nor radio still says the phone is sharing; without USB details
  // nothing follows Phone.
  ipc::PhoneView bare_frame;
  bare_frame.frame = ipc::MetricsFrame{};
  EXPECT_EQ(phone_keys(bare_frame), (EnvironmentMap{{"Phone", "sharing, no details"}}));
}

// Off is covered by FullSnapshot; Unknown and NotApplicable must add no key at all.
TEST(EnvironmentMap, StrictDnsEntries) {
  testing::FakeComputer pc;
  struct Case {
    ipc::StrictDnsState state;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {ipc::StrictDnsState::On{}, "on"},
      {ipc::StrictDnsState::Disabled{}, "disabled"},
      {ipc::StrictDnsState::Unknown{}, std::nullopt},
      {ipc::StrictDnsState::NotApplicable{}, std::nullopt},
  };
  for (const Case& c : cases) {
    ipc::StatusSnapshot snap;
    snap.strict_dns = c.state;
    const EnvironmentMap env = build_environment(snap, {}, pc.queries());
    if (c.text)
      EXPECT_EQ(env.at("StrictDns"), *c.text);
    else
      EXPECT_FALSE(env.contains("StrictDns"));
  }
}

TEST(EnvironmentTexts, SimTexts) {
  struct Case {
    ipc::SimInfo sim;
    std::optional<std::string> text;
  };
  // Covers the bundle alone, mcc-mnc alone, a half pair, a near-miss prefix, a prefix-only bundle
  // that becomes empty, and case sensitivity.
  const Case cases[] = {
      {{"com.apple.CarrierX", "310", "260"}, "CarrierX 310-260"},
      {{std::nullopt, "310", "260"}, "310-260"},
      {{"com.apple.CarrierX", "310", std::nullopt}, "CarrierX"},
      {{std::nullopt, "310", std::nullopt}, std::nullopt},
      {{"com.applesauce", std::nullopt, std::nullopt}, "com.applesauce"},
      {{"com.apple.", std::nullopt, std::nullopt}, ""},
      {{"Com.apple.X", std::nullopt, std::nullopt}, "Com.apple.X"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_apple_prefix(c.sim), c.text);
}

TEST(EnvironmentTexts, ModelNames) {
  // Two product types share the "iPhone SE" name.
  EXPECT_EQ(iphone_model_name("iPhone12,8"), "iPhone SE");
  EXPECT_EQ(iphone_model_name("iPhone14,6"), "iPhone SE");
  EXPECT_EQ(iphone_model_name("iPhone17,5"), "iPhone 16e");
  EXPECT_EQ(iphone_model_name("iPhone18,4"), "iPhone Air");
  // Matching is exact: a trailing space finds no entry, so the input comes back as given.
  EXPECT_EQ(iphone_model_name("iPhone15,4 "), "iPhone15,4 ");
  EXPECT_EQ(iphone_model_name(""), "");
}

TEST(SystemFacts, WindowsVersionRule) {
  struct Case {
    std::optional<std::string> product, build, display;
    std::string text;
  };
  // A build of 22000 or more turns "Windows 10" into "Windows 11". A build with a trailing letter
  // or one too large keeps the name, while "+22000" still counts as 22000. Only the exact "Windows
  // 10" prefix is changed, an empty display version or build is dropped, and with no product the
  // text starts from "Windows".
  const Case cases[] = {
      {"Windows 10 Home", "19045", std::nullopt, "Windows 10 Home (build 19045)"},
      {"Windows 10 Home", "21999", std::nullopt, "Windows 10 Home (build 21999)"},
      {"Windows 10 Home", "22000", std::nullopt, "Windows 11 Home (build 22000)"},
      {"Windows 10", "26100", std::nullopt, "Windows 11 (build 26100)"},
      {"Windows 10 Pro", "22000a", std::nullopt, "Windows 10 Pro (build 22000a)"},
      {"Windows 10 Pro", "+22000", "23H2", "Windows 11 Pro 23H2 (build +22000)"},
      {"Windows 10 Pro", "22000", "", "Windows 11 Pro (build 22000)"},
      {"Windows 10 Pro", "99999999999", std::nullopt, "Windows 10 Pro (build 99999999999)"},
      {"Windows 1", "22000", std::nullopt, "Windows 1 (build 22000)"},
      {"Windows Server 2022", "22000", std::nullopt, "Windows Server 2022 (build 22000)"},
      {std::nullopt, std::nullopt, std::nullopt, "Windows"},
      {std::nullopt, "", "24H2", "Windows 24H2"},
  };
  for (const Case& c : cases) EXPECT_EQ(system::windows_version_text(c.product, c.build, c.display), c.text);
}

TEST(SystemFacts, ArchitectureAndModel) {
  testing::FakeComputer pc;
  // With nothing set, both facts are "unknown".
  EXPECT_EQ(system::processor_architecture(pc.queries()), "unknown");
  EXPECT_EQ(system::bios_product_name(pc.queries()), "unknown");
  pc.env["PROCESSOR_ARCHITECTURE"] = "ARM64";
  // A BIOS name of only spaces falls back to the architecture alone.
  pc.values[{"HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName"}] = "   ";
  EXPECT_EQ(system::bios_product_name(pc.queries()), "ARM64");
  // Trailing spaces, including U+3000, are trimmed, and the architecture follows in parentheses.
  pc.values[{"HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName"}] = "Model 7 \u3000";
  EXPECT_EQ(system::bios_product_name(pc.queries()), "Model 7 (ARM64)");
  // A byte that is not valid text makes the architecture "unknown".
  pc.env["PROCESSOR_ARCHITECTURE"] = "\xff";
  EXPECT_EQ(system::processor_architecture(pc.queries()), "unknown");
}

}  // namespace
}  // namespace qv::diagnostics
