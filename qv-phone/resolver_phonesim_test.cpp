// DNS over HTTPS and the resolver against the phone simulator: real usbmuxd connections to the app's
// port 8088, an HTTP server written independently of ours, and its scripted faults. Linux only; skipped
// where the simulator cannot run.
#include "qv-phone/resolver.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include "qv-base/co_test.h"
#include "qv-phone/dns_message.h"
#include "testing/support/phonesim.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using qv::async::awaitable;
using qv::resolver::Bytes;

using qv::async::kUse;
constexpr const char* kSerial = "00008030-001A2B3C4D5E6F70";

const char* const kResolverScenario = R"({"phones": [{
  "serial": "00008030-001A2B3C4D5E6F70", "device_id": 1, "pair_record": false,
  "dns": {"zone": {"www.example.test": {"A": ["192.0.2.10"]}, "slow.example.test": {"A": ["192.0.2.11"]}}}
}]})";

class ResolverPhoneSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qv::testing::PhoneSim::start(kResolverScenario);
    if (!started) GTEST_SKIP() << started.error();
    sim = std::move(*started);
  }

  qv::phone::PhoneTarget target() const {
    return {kSerial, 1, {asio::ip::address_v4::loopback(), sim->usbmuxd_port()}};
  }

  // Merges keys into the phone's "dns" section.
  void script(const std::string& dns_json) {
    auto r = sim->control(R"({"cmd": "phone", "serial": ")" + std::string(kSerial) + R"(", "set": {"dns": )" +
                          dns_json + "}}");
    ASSERT_TRUE(r) << r.error();
  }

  std::size_t exchanges() {
    auto r = sim->control(R"({"cmd": "state", "serial": ")" + std::string(kSerial) + R"(", "service": "dns"})");
    if (!r) return 0;
    const auto* state = r->find("state");
    const auto* list = state ? state->find("exchanges") : nullptr;
    return list && list->as_array() ? list->as_array()->size() : 0;
  }

  std::unique_ptr<qv::testing::PhoneSim> sim;
  qv::async::Runtime rt{qv::async::Runtime::Options{.workers = 2, .blocking_threads = 1, .thread_name = "qv-test"}};
};

Bytes a_query(std::uint16_t id, std::string_view name) { return *qv::dns::build_query(id, name, qv::dns::kTypeA); }

const std::string kZone =
    R"("zone": {"www.example.test": {"A": ["192.0.2.10"]}, "slow.example.test": {"A": ["192.0.2.11"]}})";

TEST_F(ResolverPhoneSimTest, UpstreamAnswersThroughTheAppAndFailsOnItsFaults) {
  const auto up = qv::doh::DohUpstream::create(target());
  auto ask = [&] { return rt.block_on(up->query(a_query(0x4242, "www.example.test"))); };

  const auto answer = ask();
  ASSERT_TRUE(answer.has_value());
  const auto header = qv::dns::parse_header(*answer);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->id, 0x4242);
  EXPECT_TRUE(header->qr);
  EXPECT_EQ(header->rcode, qv::dns::kRcodeNoError);
  EXPECT_EQ(header->ancount, 1);
  EXPECT_EQ(up->idle_count(), 1u);

  struct Case {
    const char* what;
    std::string dns;
  } faults[] = {
      {"status 500", R"({"status": 500, )" + kZone + "}"},
      {"status 404 with a chunked body", R"({"status": 404, "framing": "chunked", )" + kZone + "}"},
      {"connection closed in the middle of the answer", R"({"fault": "close_mid_answer", )" + kZone + "}"},
      {"oversized body with Content-Length", R"({"fault": "oversized", )" + kZone + "}"},
      {"oversized chunked body", R"({"fault": "oversized", "framing": "chunked", )" + kZone + "}"},
      {"oversized body to the end of the connection", R"({"fault": "oversized", "framing": "close", )" + kZone + "}"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    script(f.dns);
    EXPECT_FALSE(ask());
    EXPECT_EQ(up->idle_count(), 0u);
  }

  // Healthy again; an answer whose connection then closes unannounced, and the next query still succeeds.
  script(R"({"close_after_answer": true, )" + kZone + "}");
  EXPECT_TRUE(ask());
  script("{" + kZone + "}");
  EXPECT_TRUE(ask());
  EXPECT_TRUE(ask());
}

TEST_F(ResolverPhoneSimTest, IdenticalQueriesMeetInOneExchangeAndSlowOnesGetServfail) {
  script(R"({"delay": 0.5, )" + kZone + "}");
  const std::size_t before = exchanges();
  rt.block_on([](qv::resolver::ResolverConfig cfg) -> awaitable<void> {
    auto handle = co_await qv::resolver::start(std::move(cfg));
    CO_ASSERT_TRUE(handle.has_value());
    const udp::endpoint to(handle->local_addr.address(), handle->local_addr.port());
    const auto ex = co_await asio::this_coro::executor;
    std::vector<udp::socket> clients;
    for (std::uint16_t id = 1; id <= 5; ++id) {
      clients.emplace_back(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      co_await clients.back().async_send_to(asio::buffer(a_query(id, "www.example.test")), to, kUse);
    }
    for (std::uint16_t id = 1; id <= 5; ++id) {
      Bytes buffer(4096);
      udp::endpoint from;
      auto got = co_await qv::async::either(clients[id - 1].async_receive_from(asio::buffer(buffer), from, kUse),
                                            qv::async::sleep(3s));
      CO_ASSERT_EQ(got.index(), 0u);
      buffer.resize(std::get<1>(std::get<0>(got)));
      const auto h = qv::dns::parse_header(buffer);
      CO_ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->id, id);
      EXPECT_EQ(h->rcode, qv::dns::kRcodeNoError);
      EXPECT_EQ(h->ancount, 1);
    }
  }(qv::resolver::phone_config(target(), {asio::ip::address_v4::loopback(), 0}, 2s)));
  EXPECT_EQ(exchanges() - before, 1u);

  // Slower than the time-out: SERVFAIL.
  script(R"({"delay": 1.5, )" + kZone + "}");
  rt.block_on([](qv::resolver::ResolverConfig cfg) -> awaitable<void> {
    auto handle = co_await qv::resolver::start(std::move(cfg));
    CO_ASSERT_TRUE(handle.has_value());
    udp::socket client(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const Bytes q = a_query(77, "slow.example.test");
    co_await client.async_send_to(asio::buffer(q),
                                  udp::endpoint(handle->local_addr.address(), handle->local_addr.port()), kUse);
    Bytes buffer(4096);
    udp::endpoint from;
    auto got =
        co_await qv::async::either(client.async_receive_from(asio::buffer(buffer), from, kUse), qv::async::sleep(3s));
    CO_ASSERT_EQ(got.index(), 0u);
    buffer.resize(std::get<1>(std::get<0>(got)));
    EXPECT_EQ(buffer, qv::resolver::servfail(q));
  }(qv::resolver::phone_config(target(), {asio::ip::address_v4::loopback(), 0}, 500ms)));
}

}  // namespace
