// The describe task against the phone simulator: what the Described event carries for the names a phone
// may give, for a phone that stops answering and for one whose lockdown port refuses the connection, and
// how the task meets a full or closed channel. Linux only: skips when the simulator cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qv-base/async.h"
#include "qv-base/co_test.h"
#include "qv-base/json.h"
#include "qv-base/log.h"
#include "qv-phone/lockdown_describe.h"
#include "testing/support/phonesim.h"

namespace {

using namespace std::chrono_literals;
using qv::SessionEvent;
using qv::json::Value;

// A phone with the lockdown service; `refused`: usbmuxd refuses connections to its lockdown port.
Value phone(const std::string& serial, int id, bool refused = false) {
  qv::json::Object o{{"serial", Value(serial)},
                     {"device_id", Value(id)},
                     {"services", Value(qv::json::Array{Value("lockdown")})},
                     {"certs", Value(qv::json::Object{{"key_type", Value("ec")}})}};
  if (refused) o.push_back({"port_modes", Value(qv::json::Object{{"62078", Value("refuse")}})});
  return Value(std::move(o));
}

class DescribeSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv::json::Array phones{phone("NAMED", 1), phone("REFUSED", 2, true)};
    sim_.start(qv::json::to_string(Value(qv::json::Object{{"phones", Value(phones)}})));
  }
  static void TearDownTestSuite() { sim_.stop(); }
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << sim_.skip_reason();
  }

  qv::phone::PhoneTarget target(const std::string& serial, std::uint32_t id) const {
    return {serial, id, {asio::ip::address_v4::loopback(), sim_->usbmuxd_port()}};
  }

  void script(const std::string& lockdown_json) {
    auto section = qv::json::parse(lockdown_json);
    ASSERT_TRUE(section);
    auto r = sim_->control(
        qv::json::to_string(Value(qv::json::Object{{"cmd", Value("phone")},
                                                   {"serial", Value("NAMED")},
                                                   {"set", Value(qv::json::Object{{"lockdown", *section}})}})));
    ASSERT_TRUE(r) << r.error();
  }

  // Runs one describe task to its end and returns the one event it sent.
  SessionEvent::Described describe(const std::string& serial, std::uint32_t id, std::uint64_t number) {
    auto [tx, rx] = qv::async::channel<SessionEvent>(qv::kSessionEventCapacity);
    qv::lockdown::DescribeOptions options;
    options.lockdown.io = 300ms;
    rt_.block_on(qv::lockdown::describe_task(target(serial, id), serial, std::move(tx), number, options));
    auto event = rx.try_recv();
    EXPECT_TRUE(event);
    EXPECT_FALSE(rx.try_recv());
    if (!event || !event->is<SessionEvent::Described>()) return {};
    return std::get<SessionEvent::Described>(std::move(event->kind));
  }

  qv::async::Runtime rt_;
  static inline qv::testing::SuiteSim sim_;
};

TEST_F(DescribeSim, NamesAsThePhoneGivesThem) {
  struct Case {
    const char* what;
    const char* values;
    std::optional<std::string> name;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {"trimmed name", R"({"DeviceName": "\tAda's phone ", "ProductType": "iPhone15,3"})", "Ada's phone", "iPhone15,3"},
      {"Unicode white space around the name", R"({"DeviceName": "\u3000\u00a0Phone\n"})", "Phone", "iPhone14,2"},
      {"only white space", R"({"DeviceName": " \t "})", std::nullopt, "iPhone14,2"},
      {"model kept as received", R"({"ProductType": "iPhone14,2  "})", "Test iPhone", "iPhone14,2  "},
      {"name refused", R"({"DeviceName": null})", std::nullopt, "iPhone14,2"},
      {"values that are not strings", R"({"DeviceName": 7, "ProductType": ["iPhone14,2"]})", std::nullopt,
       std::nullopt},
  };
  std::uint64_t number = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script(std::string(R"({"values": )") + c.values + "}");
    const auto d = describe("NAMED", 1, ++number);
    EXPECT_EQ(d.serial, "NAMED");
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.model, c.model);
    EXPECT_EQ(d.token, number);
  }
}

// A failure after the name was read still gives an event without name or model, and one DEBUG record.
TEST_F(DescribeSim, FailuresGiveAnEmptyEvent) {
  struct Case {
    const char* what;
    const char* serial;
    std::uint32_t id;
    const char* lockdown;
    const char* message;
  };
  const Case cases[] = {
      {"second value never answered", "NAMED", 1, R"({"faults": {"GetValue:ProductType": "silent"}})",
       "lockdown describe failed: timed out waiting for the phone"},
      {"lockdown port refused", "REFUSED", 2, "{}", "lockdown describe failed: phone service not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.lockdown);
    qv::log::Capture capture(qv::log::LevelFilter::Debug);
    const auto d = describe(c.serial, c.id, 3);
    EXPECT_EQ(d.serial, c.serial);
    EXPECT_FALSE(d.name);
    EXPECT_FALSE(d.model);
    EXPECT_EQ(d.token, 3u);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, qv::log::Level::Debug);
    EXPECT_EQ(records[0].target, "qv_core::lockdown");
    EXPECT_TRUE(records[0].message.starts_with(c.message)) << records[0].message;
  }
  script("{}");
}

// With the channel full the task waits for room; with the channel closed it ends quietly.
TEST_F(DescribeSim, FullAndClosedChannel) {
  script("{}");
  rt_.block_on([](qv::phone::PhoneTarget t) -> qv::async::awaitable<void> {
    auto [tx, rx] = qv::async::channel<SessionEvent>(1);
    SessionEvent filler(SessionEvent::TaskEnded{1});
    CO_ASSERT_TRUE(co_await tx.send(std::move(filler)));
    const auto ex = co_await asio::this_coro::executor;
    std::string serial = "NAMED";
    auto task = qv::async::spawn(ex, qv::lockdown::describe_task(t, serial, tx, 5));
    co_await qv::async::sleep(300ms);
    CO_ASSERT_FALSE(task.is_finished());
    auto first = co_await rx.recv();
    CO_ASSERT_TRUE(first && first->is<SessionEvent::TaskEnded>());
    co_await task.join();
    auto second = rx.try_recv();
    CO_ASSERT_TRUE(second && second->is<SessionEvent::Described>());
    CO_ASSERT_EQ(std::get<SessionEvent::Described>(second->kind).name, std::optional<std::string>("Test iPhone"));

    rx = {};
    auto late = qv::lockdown::describe_task(t, serial, std::move(tx), 6);
    co_await std::move(late);
  }(target("NAMED", 1)));
}

}  // namespace
