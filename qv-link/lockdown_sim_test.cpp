// The device-facts query against the phone simulator (real usbmuxd exchanges, real
// TLS, Python's plistlib): the session's requests as the phone receives them, TLS only where the phone
// asks, the kept relay connection, and the failures whose kind or order matters. Linux only: the tests
// skip when the simulator cannot start (as under Wine).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/co_test.h"
#include "qv-base/json.h"
#include "qv-base/log.h"
#include "qv-link/lockdown.h"
#include "qv-link/tls_test_peer.h"
#include "testing/support/phonesim.h"

namespace {

using namespace std::chrono_literals;
using qv::CoreError;
using qv::battery::RelaySession;
using qv::ipc::UsbDetails;
using JsonValue = qv::json::Value;

// A phone scenario entry with EC keys (quick to make) unless told otherwise.
JsonValue phone(const std::string& serial, int id, qv::json::Object extra = {}) {
  qv::json::Object o{{"serial", JsonValue(serial)},
                     {"device_id", JsonValue(id)},
                     {"services", JsonValue(qv::json::Array{JsonValue("lockdown")})}};
  bool has_certs = false;
  for (auto& m : extra) {
    if (m.key == "certs") has_certs = true;
    o.push_back(std::move(m));
  }
  if (!has_certs) o.push_back({"certs", JsonValue(qv::json::Object{{"key_type", JsonValue("ec")}})});
  return JsonValue(std::move(o));
}

UsbDetails default_details() {
  UsbDetails d;
  d.model = "iPhone14,2";
  d.os_version = "17.1";
  d.baseband = "3.01.00";
  d.sim_tray = "kCTSIMSupportSIMTrayInsertedSIM";
  d.sims = {qv::ipc::SimInfo{"com.apple.Carrier", "310", "410"}};
  qv::ipc::BatteryInfo b;
  b.level = 57;
  b.charging = true;
  b.external_connected = true;
  b.watts = 6.0;
  b.adapter_watts = 20;
  b.health = 0.9;
  b.cycles = 120;
  b.design_capacity = 3000;
  b.full_charge_capacity = 2700;
  b.input_watts = 9.0;
  b.minutes_to_full = 52;
  b.temperature = 30.5;
  d.battery = b;
  return d;
}

// One simulator for the suite; each test has phones of its own.
class LockdownSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string host_cert = qv::testpeer::testdata("host_rsa.crt");
    const std::string host_key = qv::testpeer::testdata("host_rsa.key");
    qv::json::Array phones{
        phone("FACTS", 1),
        phone("EC", 2),
        phone("RSA", 3,
              {{"certs",
                JsonValue(qv::json::Object{{"key_type", JsonValue("rsa")}, {"host_key_form", JsonValue("pkcs1")}})}}),
        phone("LIMITS", 4),
        phone("STOP", 5),
        phone("ABSENT", 6),
        // The pairing record's identity is not one the phone issued: it refuses our certificate.
        phone("STRANGER", 7,
              {{"pair_record_overrides", JsonValue(qv::json::Object{{"HostCertificate", JsonValue(host_cert)},
                                                                    {"HostPrivateKey", JsonValue(host_key)}})}}),
    };
    sim_.start(qv::json::to_string(JsonValue(qv::json::Object{{"phones", JsonValue(phones)}})));
  }
  static void TearDownTestSuite() { sim_.stop(); }
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << sim_.skip_reason();
  }

  qv::phone::PhoneTarget target(const std::string& serial, std::uint32_t id) const {
    return {serial, id, {asio::ip::address_v4::loopback(), sim_->usbmuxd_port()}};
  }

  void control(const JsonValue& command) {
    auto r = sim_->control(qv::json::to_string(command));
    ASSERT_TRUE(r) << r.error();
  }

  // Replaces the phone's "lockdown" section.
  void script(const std::string& serial, const std::string& lockdown_json) {
    auto section = qv::json::parse(lockdown_json);
    ASSERT_TRUE(section);
    control(JsonValue(qv::json::Object{{"cmd", JsonValue("phone")},
                                       {"serial", JsonValue(serial)},
                                       {"set", JsonValue(qv::json::Object{{"lockdown", *section}})}}));
  }

  // What the phone received, one text per request: "service/tls/name" (name with the GetValue key).
  std::vector<std::string> received(const std::string& serial) {
    auto r = sim_->control(R"({"cmd":"state","service":"lockdown","serial":")" + serial + "\"}");
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    const JsonValue* st = r ? r->find("state") : nullptr;
    const JsonValue* requests = st ? st->find("requests") : nullptr;
    if (!requests || !requests->as_array()) return out;
    for (const JsonValue& e : *requests->as_array()) {
      const JsonValue* req = e.find("request");
      std::string name = *req->find("Request")->as_string();
      if (const JsonValue* key = req->find("Key")) name += ":" + *key->as_string();
      out.push_back(*e.find("service")->as_string() + "/" + (*e.find("tls")->as_bool() ? "tls" : "plain") + "/" + name);
    }
    return out;
  }

  // The request dictionaries as received, in order.
  std::vector<JsonValue> requests(const std::string& serial) {
    auto r = sim_->control(R"({"cmd":"state","service":"lockdown","serial":")" + serial + "\"}");
    std::vector<JsonValue> out;
    if (!r) return out;
    for (const JsonValue& e : *r->find("state")->find("requests")->as_array()) out.push_back(*e.find("request"));
    return out;
  }

  std::vector<JsonValue> world_log(bool clear) {
    auto r = sim_->control(clear ? R"({"cmd":"log","clear":true})" : R"({"cmd":"log"})");
    EXPECT_TRUE(r);
    return r ? *r->find("log")->as_array() : std::vector<JsonValue>{};
  }

  qv::expected<UsbDetails, CoreError> query(const std::string& serial, std::uint32_t id,
                                            std::optional<RelaySession>& slot, qv::battery::QueryOptions o = {}) {
    return rt_.block_on(qv::battery::query_details(target(serial, id), slot, o));
  }

  qv::async::Runtime rt_;
  static inline qv::testing::SuiteSim sim_;
};

const qv::battery::QueryOptions kShortQuery{{300ms}, {300ms}};

// ---------------------------------------------------------------------------------------------------------
// Device facts

// First query: TLS on the session (the phone asks), a plain relay (it does not); then one IORegistry on
// the kept connection and nothing else; then a new session once the phone has closed that connection.
TEST_F(LockdownSim, SessionThenKeptRelay) {
  qv::log::Capture capture(qv::log::LevelFilter::Debug);
  std::optional<RelaySession> slot;
  auto first = query("FACTS", 1, slot);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, default_details());
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->relay.is_tls());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, qv::log::Level::Debug);
  EXPECT_EQ(records[0].target, "qv_core::lockdown");
  EXPECT_EQ(records[0].message, "lockdown session started (tls true)");

  const std::vector<std::string> session = {"lockdown/plain/StartSession",
                                            "lockdown/tls/GetValue:ProductType",
                                            "lockdown/tls/GetValue:ProductVersion",
                                            "lockdown/tls/GetValue:BasebandVersion",
                                            "lockdown/tls/GetValue:SIMTrayStatus",
                                            "lockdown/tls/GetValue:CarrierBundleInfoArray",
                                            "lockdown/tls/StartService",
                                            "lockdown/tls/StopSession",
                                            "relay/plain/IORegistry"};
  EXPECT_EQ(received("FACTS"), session);
  // Keys in their order, as the phone parsed them.
  const auto sent = requests("FACTS");
  ASSERT_EQ(sent.size(), session.size());
  auto keys = [](const JsonValue& v) {
    std::vector<std::string> k;
    for (const auto& m : *v.as_object()) k.push_back(m.key);
    return k;
  };
  EXPECT_EQ(keys(sent[0]), (std::vector<std::string>{"Label", "Request", "HostID", "SystemBUID"}));
  EXPECT_EQ(*sent[0].find("Label")->as_string(), "Quorvanta");
  EXPECT_EQ(keys(sent[1]), (std::vector<std::string>{"Label", "Request", "Key"}));
  EXPECT_EQ(keys(sent[6]), (std::vector<std::string>{"Label", "Request", "Service"}));
  EXPECT_EQ(*sent[6].find("Service")->as_string(), "com.apple.mobile.diagnostics_relay");
  EXPECT_EQ(keys(sent[7]), (std::vector<std::string>{"Label", "Request", "SessionID"}));
  EXPECT_EQ(keys(sent[8]), (std::vector<std::string>{"Request", "EntryName"}));

  // The kept connection: one frame, no usbmuxd, no logging, the same facts.
  world_log(true);
  auto second = query("FACTS", 1, slot);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, default_details());
  auto with_one_more = session;
  with_one_more.push_back("relay/plain/IORegistry");
  EXPECT_EQ(received("FACTS"), with_one_more);
  for (const JsonValue& entry : world_log(false)) {
    EXPECT_FALSE(entry.find("usbmuxd")) << qv::json::to_string(entry);
    EXPECT_FALSE(entry.find("connect")) << qv::json::to_string(entry);
  }
  EXPECT_EQ(capture.records().size(), 1u);

  // The phone closes the kept connection: that query fails with Io and empties the slot; the next one
  // opens a new session.
  script("FACTS", R"({"faults": {"IORegistry": "close"}})");
  auto broken = query("FACTS", 1, slot);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<CoreError::Io>()) << broken.error().text();
  EXPECT_FALSE(slot);
  script("FACTS", "{}");
  world_log(true);
  auto again = query("FACTS", 1, slot);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(received("FACTS").size(), with_one_more.size() + 1 + session.size());
  bool read_pair_record = false;
  for (const JsonValue& entry : world_log(false))
    if (const JsonValue* m = entry.find("usbmuxd"); m && m->as_string() && *m->as_string() == "ReadPairRecord")
      read_pair_record = true;
  EXPECT_TRUE(read_pair_record);
}

// TLS exactly where the phone asks for it, with RSA (PKCS#1) and EC host keys.
TEST_F(LockdownSim, TlsOnlyWhenAsked) {
  struct Case {
    const char* serial;
    std::uint32_t id;
    bool session_tls;
    bool relay_tls;
  };
  const Case cases[] = {
      {"EC", 2, false, false}, {"EC", 2, true, true}, {"RSA", 3, false, true}, {"RSA", 3, true, false}};
  for (const Case& c : cases) {
    script(c.serial, std::string(R"({"session_ssl": )") + (c.session_tls ? "true" : "false") + R"(, "service_ssl": )" +
                         (c.relay_tls ? "true" : "false") + "}");
    qv::log::Capture capture(qv::log::LevelFilter::Debug);
    std::optional<RelaySession> slot;
    auto details = query(c.serial, c.id, slot);
    ASSERT_TRUE(details) << c.serial << ": " << details.error().text();
    EXPECT_EQ(*details, default_details());
    EXPECT_TRUE(capture.contains(qv::log::Level::Debug, c.session_tls ? "lockdown session started (tls true)"
                                                                      : "lockdown session started (tls false)"));
    const auto got = received(c.serial);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], std::string("lockdown/") + (c.session_tls ? "tls" : "plain") + "/StopSession");
    EXPECT_EQ(got.back(), std::string("relay/") + (c.relay_tls ? "tls" : "plain") + "/IORegistry");
    EXPECT_EQ(slot->relay.is_tls(), c.relay_tls);
  }
}

// Each limit ends the query with Timeout; usbmuxd's own limit likewise.
TEST_F(LockdownSim, TimeLimits) {
  struct Case {
    const char* what;
    const char* lockdown;
  };
  const Case cases[] = {
      {"StartSession never answered", R"({"faults": {"StartSession": "silent"}})"},
      {"session handshake never answered", R"({"session_tls": "silent"})"},
      {"GetValue never answered", R"({"faults": {"GetValue:SIMTrayStatus": "silent"}})"},
      {"relay handshake never answered", R"({"service_ssl": true, "relay_tls": "silent"})"},
      {"IORegistry never answered", R"({"faults": {"IORegistry": "silent"}})"},
  };
  for (const Case& c : cases) {
    script("LIMITS", c.lockdown);
    std::optional<RelaySession> slot;
    auto r = query("LIMITS", 4, slot, kShortQuery);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), CoreError(CoreError::Timeout{})) << c.what << ": " << r.error().text();
    EXPECT_FALSE(slot);
  }
  script("LIMITS", "{}");
  control(JsonValue(qv::json::Object{{"cmd", JsonValue("usbmuxd")}, {"mode", JsonValue("silent")}}));
  std::optional<RelaySession> slot;
  auto r = query("LIMITS", 4, slot, kShortQuery);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError(CoreError::Timeout{}));
  control(JsonValue(qv::json::Object{{"cmd", JsonValue("usbmuxd")}, {"mode", JsonValue("normal")}}));
}

// StopSession follows StartService whatever it answered, and never a refused StartSession.
TEST_F(LockdownSim, StopSessionOnlyOnceStartServiceWasTried) {
  script("STOP", R"({"replies": {"StartService": {"Error": "Boom"}}})");
  std::optional<RelaySession> slot;
  auto r = query("STOP", 5, slot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lockdown: diagnostics service refused: Boom");
  auto got = received("STOP");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "lockdown/tls/StartService");
  EXPECT_EQ(got.back(), "lockdown/tls/StopSession");

  script("STOP", R"({"replies": {"StartSession": {"Error": "InvalidHostID"}}})");
  const auto before = received("STOP").size();
  r = query("STOP", 5, slot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lockdown: session refused: InvalidHostID");
  got = received("STOP");
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back(), "lockdown/plain/StartSession");
}

// Refused values leave the facts absent; a registry that describes no battery leaves the battery absent.
TEST_F(LockdownSim, AbsentValues) {
  script("ABSENT", R"({"values": {"ProductType": null, "ProductVersion": null, "BasebandVersion": null,
                                 "SIMTrayStatus": null, "CarrierBundleInfoArray": null},
                      "battery": {"IsCharging": true}})");
  std::optional<RelaySession> slot;
  auto r = query("ABSENT", 6, slot);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, UsbDetails{});
}

// A phone that refuses the pairing record's certificate ends the query with an input/output error.
TEST_F(LockdownSim, PhoneRefusesOurCertificate) {
  std::optional<RelaySession> slot;
  auto r = query("STRANGER", 7, slot, kShortQuery);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CoreError::Io>()) << r.error().text();
}

}  // namespace
