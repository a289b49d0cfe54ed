// The usbmuxd client and phone ports against the phone simulator (testing/phonesim), an independent
// implementation of usbmuxd's side. Linux only: elsewhere the simulator does not start and these skip.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qv-base/co_test.h"
#include "qv-base/plist.h"
#include "qv-link/mux.h"
#include "qv-link/mux_test_support.h"
#include "qv-link/phone.h"
#include "testing/support/phonesim.h"

namespace {

namespace mux = qv::mux;
using mux::test::error_of;
using mux::test::next_event;
using mux::test::run;
using qv::CoreError;
using qv::async::awaitable;
using qv::testing::PhoneSim;
using namespace std::chrono_literals;

// Starts a simulator from a JSON scenario and skips the test if it cannot start. sim is a
// reference, and sim_started keeps ownership until the end of the scope. This only works inside a
// TEST body, because GTEST_SKIP returns from it.
#define START_SIM(sim, scenario)                             \
  auto sim##_started = PhoneSim::start(scenario);            \
  if (!sim##_started) GTEST_SKIP() << sim##_started.error(); \
  PhoneSim& sim = **sim##_started

// The simulated usbmuxd listens on loopback at a port it reports. Every mux operation opens its
// own connection to this address.
mux::Endpoint usbmuxd(const PhoneSim& sim) { return {asio::ip::address_v4::loopback(), sim.usbmuxd_port()}; }

// A failed control command marks the test as failed but lets it continue.
void control(PhoneSim& sim, const std::string& command) {
  auto r = sim.control(command);
  EXPECT_TRUE(r) << r.error();
}

mux::UsbmuxEvent attached_event(const char* serial, std::uint32_t id) {
  return mux::UsbmuxEvent::Attached{{serial, id}};
}
mux::UsbmuxEvent detached(std::uint32_t id) { return mux::UsbmuxEvent::Detached{id}; }
const mux::UsbmuxEvent kOther = mux::UsbmuxEvent::Other{};

TEST(PhoneSimMux, ListsUsbPhonesSortedBySerial) {
  // Only S1 and S2 should be listed: N1 is attached over the network and S3 is not attached. The
  // list must be sorted by serial even though their ids are 7 and 2.
  START_SIM(sim, R"({"phones":[
      {"serial":"S2","device_id":2,"pair_record":false},
      {"serial":"N1","device_id":3,"connection":"Network","pair_record":false},
      {"serial":"S1","device_id":7,"pair_record":false},
      {"serial":"S3","device_id":4,"attached":false,"pair_record":false}]})");
  for (const char* form : {"false", "true"}) {
    // Switches the simulator between XML and binary replies, so the same list is decoded from both
    // forms.
    control(sim, std::string(R"({"cmd":"usbmuxd","binary":)") + form + "}");
    run([&]() -> awaitable<void> {
      auto devices = co_await mux::list_devices(usbmuxd(sim));
      CO_ASSERT_TRUE(devices);
      EXPECT_EQ(*devices, (std::vector<mux::UsbmuxDevice>{{"S1", 7}, {"S2", 2}})) << "binary " << form;
    });
  }
}

// Phones present at Listen come first (in the reply's segment), then attach and detach as they happen; a
// network phone is no USB device. Stopping usbmuxd ends the stream: the channel closes.
TEST(PhoneSimMux, WatchSeesAttachDetachAndRestart) {
  START_SIM(sim, R"({"phones":[
      {"serial":"S1","device_id":1,"pair_record":false},
      {"serial":"N1","device_id":3,"connection":"Network","pair_record":false},
      {"serial":"S2","device_id":2,"attached":false,"pair_record":false}]})");
  run([&]() -> awaitable<void> {
    auto rx = co_await mux::listen(usbmuxd(sim));
    CO_ASSERT_TRUE(rx);
    // Phones already attached at Listen arrive first, one message each. S1 comes first, then N1,
    // which parse_event turns into Other because it is not a USB phone.
    auto e = co_await next_event(*rx);
    EXPECT_EQ(e, attached_event("S1", 1));
    e = co_await next_event(*rx);
    EXPECT_EQ(e, kOther);  // N1 is attached over the network
    // Attaching S2 and then detaching S1 must produce their events in that order.
    control(sim, R"({"cmd":"attach","serial":"S2"})");
    e = co_await next_event(*rx);
    EXPECT_EQ(e, attached_event("S2", 2));
    control(sim, R"({"cmd":"detach","serial":"S1"})");
    e = co_await next_event(*rx);
    EXPECT_EQ(e, detached(1));
    // Stopping the simulator ends the Listen connection. listen_task then ends and drops its
    // sender, so the receiver yields no further event and sees no sender left.
    sim.stop();
    e = co_await next_event(*rx);
    EXPECT_EQ(e, std::nullopt);
    EXPECT_TRUE(rx->senders_gone());
  });
}

// 40 events at once: 32 wait in the channel, the rest in usbmuxd and the socket; all arrive in order.
// Dropping the receiver then closes the Listen connection, which usbmuxd sees.
TEST(PhoneSimMux, FloodOfEventsAndDroppedWatch) {
  START_SIM(sim, R"({"phones":[]})");
  // Builds one emit command carrying 40 Detached messages with DeviceID 0 to 39.
  std::string flood = R"({"cmd":"emit","messages":[)";
  for (int i = 0; i < 40; ++i)
    flood += (i ? "," : "") + std::string(R"({"MessageType":"Detached","DeviceID":)") + std::to_string(i) + "}";
  flood += "]}";
  run([&]() -> awaitable<void> {
    auto rx = co_await mux::listen(usbmuxd(sim));
    CO_ASSERT_TRUE(rx);
    control(sim, flood);
    // Waits up to about 5 seconds for the channel to fill, then 50 ms more. The size must then
    // still be kEventCapacity, because listen_task stops reading while the channel is full.
    for (int i = 0; i < 500 && rx->size() < mux::kEventCapacity; ++i) co_await qv::async::sleep(10ms);
    co_await qv::async::sleep(50ms);
    EXPECT_EQ(rx->size(), mux::kEventCapacity);
    // Draining the channel lets listen_task read the remaining 8 messages from the socket; all 40
    // must arrive in order.
    for (std::uint32_t i = 0; i < 40; ++i) {
      auto e = co_await next_event(*rx);
      EXPECT_EQ(e, detached(i));
    }
    // While the receiver is alive, the simulator counts one Listen connection.
    auto listeners = sim.control(R"({"cmd":"listeners"})");
    EXPECT_EQ(listeners ? listeners->find("listeners")->as_u64() : std::nullopt, 1u);
    { auto gone = std::move(*rx); }
    std::optional<std::uint64_t> left;
    // Polls for up to about 2 seconds until the simulator counts no listeners, since the close
    // reaches it asynchronously.
    for (int i = 0; i < 200 && left != 0u; ++i) {
      co_await qv::async::sleep(10ms);
      listeners = sim.control(R"({"cmd":"listeners"})");
      left = listeners ? listeners->find("listeners")->as_u64() : std::nullopt;
    }
    EXPECT_EQ(left, 0u);
  });
}

TEST(PhoneSimMux, PairRecords) {
  // S1 has a record and S2 has none. S3 is answered with PairRecordData that is a string instead
  // of data.
  START_SIM(sim, R"({"system_buid":"BUID-1","phones":[
      {"serial":"S1","device_id":1},
      {"serial":"S2","device_id":2,"pair_record":false},
      {"serial":"S3","device_id":3,"pair_record_reply":"string"}]})");
  run([&]() -> awaitable<void> {
    auto bytes = co_await mux::read_pair_record(usbmuxd(sim), "S1");
    CO_ASSERT_TRUE(bytes);
    // The returned bytes are a property list of their own. It is checked for the scenario's BUID,
    // a string HostID, and four entries that begin like PEM text.
    auto record = qv::plist::read(std::span<const std::uint8_t>(*bytes));
    CO_ASSERT_TRUE(record && record->as_dictionary());
    const auto& dict = *record->as_dictionary();
    EXPECT_EQ(dict.find("SystemBUID") ? *dict.find("SystemBUID") : qv::plist::Value(""), qv::plist::Value("BUID-1"));
    CO_ASSERT_TRUE(dict.find("HostID") && dict.find("HostID")->as_string());
    for (const char* key : {"HostCertificate", "HostPrivateKey", "RootCertificate", "DeviceCertificate"}) {
      const auto* data = dict.find(key) ? dict.find(key)->as_data() : nullptr;
      CO_ASSERT_TRUE(data);
      EXPECT_TRUE(std::string(data->begin(), data->end()).starts_with("-----BEGIN ")) << key;
    }

    // A missing record and a record of the wrong kind both give the same Lockdown error.
    const CoreError none = CoreError::Lockdown{"no pairing record for this phone"};
    auto missing = co_await mux::read_pair_record(usbmuxd(sim), "S2");
    EXPECT_EQ(error_of(missing), none);
    auto wrong_kind = co_await mux::read_pair_record(usbmuxd(sim), "S3");
    EXPECT_EQ(error_of(wrong_kind), none);

    // has_pair_record only checks presence, so S3's string counts as held. An unknown serial is
    // simply false, not an error.
    for (auto [serial, has] : {std::pair{"S1", true}, {"S2", false}, {"S3", true}, {"nobody", false}}) {
      auto r = co_await mux::has_pair_record(usbmuxd(sim), serial);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(*r, has) << serial;
    }
  });
}

// usbmuxd's scripted faults, as the operations report them.
TEST(PhoneSimMux, ScriptedUsbmuxdFaults) {
  START_SIM(sim, R"({"phones":[{"serial":"S1","device_id":1,"pair_record":false}]})");
  struct Case {
    const char* mode;
    std::string list_error, listen_error;
  };
  // Each mode is set before both operations. Silence runs into the 300 ms limit, garbage fails the
  // header check, and an early close gives EarlyEof. A Listen reply with Number 1 fails only
  // listen, because list_devices ignores Number.
  const Case cases[] = {
      {R"("mode":"silent")", "timed out waiting for the phone", "timed out waiting for the phone"},
      {R"("mode":"garbage")", "malformed message: usbmux header", "malformed message: usbmux header"},
      {R"("mode":"close_early")", "early eof", "early eof"},
      {R"("mode":"normal","listen_number":1)", "", "malformed message: usbmuxd refused Listen"},
  };
  for (const auto& c : cases) {
    control(sim, std::string(R"({"cmd":"usbmuxd",)") + c.mode + "}");
    run([&]() -> awaitable<void> {
      // The short limit keeps the silent case quick.
      const mux::Options quick{.reply_timeout = 300ms};
      auto list = co_await mux::list_devices(usbmuxd(sim), quick);
      EXPECT_EQ(list ? "" : list.error().text(), c.list_error) << c.mode;
      auto rx = co_await mux::listen(usbmuxd(sim), quick);
      EXPECT_EQ(rx ? "" : rx.error().text(), c.listen_error) << c.mode;
    });
  }
}

TEST(PhoneSimPorts, ConnectsToPhonePorts) {
  START_SIM(sim, R"({"phones":[{"serial":"S1","device_id":1,"pair_record":false,
      "ports":{"7":"echo","5000":{"banner":"hello from the phone"}},"port_modes":{"7001":"refuse"}}]})");
  run([&]() -> awaitable<void> {
    const qv::phone::PhoneTarget target("S1", 1, usbmuxd(sim));

    auto banner = co_await qv::phone::connect(target, 5000);
    CO_ASSERT_TRUE(banner);
    // Reads exactly the 20 bytes of the banner; a false error code means success.
    std::string got(20, '\0');
    EXPECT_FALSE(co_await mux::read_exact(*banner, asio::buffer(got)));
    EXPECT_EQ(got, "hello from the phone");

    auto echo = co_await qv::phone::connect(target, 7);
    CO_ASSERT_TRUE(echo);
    const std::string ping = "ping over usbmuxd";
    EXPECT_FALSE(co_await mux::write_all(*echo, asio::buffer(ping)));
    std::string pong(ping.size(), '\0');
    // The echo port sends back exactly what was written, so an exact read of the same length must
    // match.
    EXPECT_FALSE(co_await mux::read_exact(*echo, asio::buffer(pong)));
    EXPECT_EQ(pong, ping);

    // Unplugging the phone ends its streams.
    control(sim, R"({"cmd":"detach","serial":"S1"})");
    char byte;
    // After the detach, the stream must end within 5 seconds. An end before the requested byte
    // shows up as EarlyEof from read_exact, not as plain eof.
    auto ended = co_await qv::async::timeout(5s, mux::read_exact(*echo, asio::buffer(&byte, 1)));
    CO_ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, std::error_code(mux::StreamError::EarlyEof));
  });
}

TEST(PhoneSimPorts, RefusedPortsAreNotReady) {
  START_SIM(sim, R"({"phones":[{"serial":"S1","device_id":1,"pair_record":false,
      "ports":{"7":"echo"},"port_modes":{"7":"refuse"}}]})");
  run([&]() -> awaitable<void> {
    const CoreError not_ready = CoreError::PhoneServiceNotReady{};
    // A refused port, a port with no service and an unknown device id must all give the same
    // PhoneServiceNotReady error.
    const std::pair<std::uint32_t, std::uint16_t> cases[] = {
        {1, 7}, {1, 4242}, {99, 7}};  // refused, no service, no phone
    for (auto [id, port] : cases) {
      auto r = co_await qv::phone::connect(qv::phone::PhoneTarget("S1", id, usbmuxd(sim)), port);
      EXPECT_EQ(error_of(r), not_ready) << id << ":" << port;
    }
    EXPECT_EQ(not_ready.text(), "phone service not ready");
  });
}

}  // namespace
