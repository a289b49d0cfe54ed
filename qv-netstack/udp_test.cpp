#include "qv-netstack/udp.h"

#include <gtest/gtest.h>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "qv-base/co_test.h"
#include "qv-base/log.h"
#include "qv-netstack/socks.h"
#include "qv-netstack/test_support.h"

namespace qv::udp {
namespace {

using async::awaitable;
using namespace std::chrono_literals;
using async::kUse;
using testing::EngineRig;
using testing::ep;
using testing::Guest;
using testing::udp_packet;
using testing::UdpEcho;

SocketAddr addr(const std::string& ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

bool udp_checksum_ok(const Packet& p) {
  auto ip = tcpip::parse_ip(p);
  if (!ip) return false;
  tcpip::Checksum c;
  c.add_pseudo_header(ip->src, ip->dst, tcpip::ip_proto::kUdp, static_cast<std::uint32_t>(ip->payload.size()));
  c.add(ip->payload);
  return c.verifies();
}

TEST(UdpReply, Ipv4AndIpv6Headers) {
  std::vector<std::uint8_t> payload{1, 2, 3, 4, 5};
  auto v4 = build_reply(addr("192.0.2.53", 53), addr("198.18.0.1", 40000), payload, 1500);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 5u + 28);
  auto ip = tcpip::parse_ip(*v4);  // verifies the header checksum
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src.to_string(), "192.0.2.53");
  EXPECT_EQ(ip->dst.to_string(), "198.18.0.1");
  EXPECT_EQ((*v4)[6], 0x40);  // Don't Fragment, no More Fragments, offset 0
  EXPECT_EQ((*v4)[8], 128);   // TTL
  EXPECT_EQ((*v4)[9], 17);
  EXPECT_EQ(tcpip::load16(&(*v4)[20]), 53);
  EXPECT_EQ(tcpip::load16(&(*v4)[22]), 40000);
  EXPECT_EQ(tcpip::load16(&(*v4)[24]), 13);
  EXPECT_TRUE(udp_checksum_ok(*v4));

  auto v6 = build_reply(addr("2001:db8::53", 53), addr("fd00::2", 40000), payload, 1500);
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 5u + 48);
  EXPECT_EQ((*v6)[0] >> 4, 6);
  EXPECT_EQ(tcpip::load16(&(*v6)[4]), 13);  // payload length
  EXPECT_EQ((*v6)[6], 17);
  EXPECT_EQ((*v6)[7], 128);  // hop limit
  EXPECT_TRUE(udp_checksum_ok(*v6));
}

TEST(UdpReply, ComputedZeroChecksumIsSentAsAllOnes) {
  // Choose the two payload bytes that make the sum come out as zero.
  SocketAddr remote = addr("192.0.2.53", 53), client = addr("198.18.0.1", 40000);
  auto probe = build_reply(remote, client, std::vector<std::uint8_t>{0, 0}, 1500);
  std::uint16_t v = tcpip::load16(&(*probe)[26]);
  auto p = build_reply(
      remote, client, std::vector<std::uint8_t>{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}, 1500);
  ASSERT_TRUE(p);
  EXPECT_EQ(tcpip::load16(&(*p)[26]), 0xffff);
  EXPECT_TRUE(udp_checksum_ok(*p));
}

TEST(UdpReply, LongerThanTheMtuOrAnotherFamilyIsDropped) {
  log::Capture cap(log::LevelFilter::Debug);
  SocketAddr remote = addr("192.0.2.53", 53), client = addr("198.18.0.1", 40000);
  EXPECT_TRUE(build_reply(remote, client, std::vector<std::uint8_t>(1500 - 28), 1500));
  EXPECT_FALSE(build_reply(remote, client, std::vector<std::uint8_t>(1501 - 28), 1500));
  EXPECT_FALSE(build_reply(addr("2001:db8::53", 53), client, std::vector<std::uint8_t>(10), 1500));
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "qv_netstack::udp");
  EXPECT_EQ(recs[0].message, "udp reply larger than the mtu, dropped");
  EXPECT_EQ(recs[0].fields, (std::vector<log::Field>{{"len", "1501"}}));
}

TEST(UdpSession, DatagramsBothWaysOverIpv4AndIpv6) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    UdpEcho echo(ex);
    EngineRig rig;
    rig.ports[53] = echo.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    std::vector<std::uint8_t> q{0xab, 0xcd, 1, 0, 0, 1};
    g.send_raw(udp_packet(ep("198.18.0.1", 50000), ep("192.0.2.53", 53), q));
    g.send_raw(udp_packet(ep("fd00::2", 50001), ep("2001:db8::53", 53), q));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.datagrams().size() == 2; }));
    for (const auto& d : g.datagrams()) {
      bool v4 = d.from.addr.is_v4();
      EXPECT_EQ(d.from.to_string(), v4 ? "192.0.2.53:53" : "[2001:db8::53]:53");  // from the server's address
      EXPECT_EQ(d.to.port, v4 ? 50000 : 50001);
      EXPECT_EQ(d.payload, q);
      EXPECT_EQ(d.hop_limit, 128);
      EXPECT_EQ(d.dont_fragment, v4);
    }
    EXPECT_EQ(rig.standin->stats().associations, 2u);
    // The relay socket sits on the proxy's loopback address.
    auto client = rig.standin->stats().last_udp_client;
    CO_ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->address().to_string(), "127.0.0.1");
    co_await rig.stop();
  }());
}

TEST(UdpSession, AFlowHoldsAtMost64WaitingDatagrams) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    UdpEcho echo(ex);
    EngineRig rig;
    rig.ports[53] = echo.port();
    rig.standin_config.reply_delay = 300ms;  // the association takes its time
    co_await rig.start();
    Guest& g = *rig.guest;
    for (std::uint8_t i = 0; i < 80; ++i) {
      std::vector<std::uint8_t> q{i};
      g.send_raw(udp_packet(ep("198.18.0.1", 50002), ep("192.0.2.53", 53), q));
    }
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.datagrams().size() >= 64; }));
    co_await async::sleep(200ms);
    auto got = g.datagrams();
    CO_ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got.front().payload, std::vector<std::uint8_t>{0});
    EXPECT_EQ(got.back().payload, std::vector<std::uint8_t>{63});
    co_await rig.stop();
  }());
}

TEST(UdpSession, IdleEndsTheSessionAndTheNextDatagramStartsAnother) {
  log::Capture cap(log::LevelFilter::Debug);
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    UdpEcho echo(ex);
    UdpEcho silent(ex, true);
    EngineRig rig;
    rig.ports[53] = echo.port();
    rig.ports[54] = silent.port();
    rig.config.udp_idle_timeout = 300ms;
    co_await rig.start();
    Guest& g = *rig.guest;
    std::vector<std::uint8_t> q{7};
    // Sends every 100 ms to a target that never answers: each send is activity.
    for (int i = 0; i < 8; ++i) {
      g.send_raw(udp_packet(ep("198.18.0.1", 50003), ep("192.0.2.54", 54), q));
      co_await async::sleep(100ms);
    }
    EXPECT_EQ(testing::count_records(cap, "udp session idle"), 0u);
    EXPECT_EQ(rig.standin->stats().associations, 1u);

    g.send_raw(udp_packet(ep("198.18.0.1", 50004), ep("192.0.2.53", 53), q));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.datagrams().size() == 1; }));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return testing::count_records(cap, "udp session idle") == 2; }, 2s));
    for (auto& r : cap.records()) {
      if (r.message != "udp session idle") continue;
      EXPECT_EQ(r.target, "qv_netstack::udp");
      EXPECT_EQ(r.fields[0].name, "client");
      EXPECT_EQ(r.fields[1].name, "target");
    }
    // The log line comes just before the ended session lets go of its datagram channel: a datagram sent
    // in between reaches the ending session and is lost, as UDP may lose it. The guest asks again, as a
    // resolver would, and a new session (one association, however many tries) answers.
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      g.send_raw(udp_packet(ep("198.18.0.1", 50004), ep("192.0.2.53", 53), q));
      answered = co_await Guest::until([&] { return g.datagrams().size() == 2; }, 1000ms);
    }
    CO_ASSERT_TRUE(answered);
    EXPECT_EQ(rig.standin->stats().associations, 3u);
    co_await rig.stop();
  }());
}

TEST(UdpSession, ClosedControlStreamEndsTheSessionQuietly) {
  log::Capture cap(log::LevelFilter::Debug);
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    UdpEcho echo(ex);
    EngineRig rig;
    rig.ports[53] = echo.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    std::vector<std::uint8_t> q{1};
    g.send_raw(udp_packet(ep("198.18.0.1", 50005), ep("192.0.2.53", 53), q));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.datagrams().size() == 1; }));
    rig.standin->end_associations();
    // A datagram sent before the session has seen its control stream end reaches the ending session and
    // is lost, as UDP may lose it: the guest asks again until the new session answers.
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      g.send_raw(udp_packet(ep("198.18.0.1", 50005), ep("192.0.2.53", 53), q));
      answered = co_await Guest::until([&] { return g.datagrams().size() == 2; }, 1000ms);
    }
    CO_ASSERT_TRUE(answered);
    EXPECT_EQ(rig.standin->stats().associations, 2u);  // the ended session was replaced
    co_await rig.stop();
  }());
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST(UdpSession, StopDuringAssociateAndARefusedAssociation) {
  log::Capture cap(log::LevelFilter::Debug);
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    EngineRig rig;
    rig.standin_config.reply_delay = 10s;
    co_await rig.start();
    std::vector<std::uint8_t> q{1};
    rig.guest->send_raw(udp_packet(ep("198.18.0.1", 50006), ep("192.0.2.53", 53), q));
    co_await async::sleep(50ms);
    co_await rig.stop();
  }());
  EXPECT_EQ(cap.records().size(), 0u);
  rt.block_on([&]() -> awaitable<void> {
    EngineRig rig;
    rig.config.socks_proxy = SocketAddr(asio::ip::address_v4::loopback(), 1);
    auto [ours, theirs] = device::pair(16);
    auto here = co_await asio::this_coro::executor;
    rig.engine = async::spawn(here, netstack::run(std::move(ours), rig.config));
    Guest g(std::move(theirs), here);
    std::vector<std::uint8_t> q{1};
    g.send_raw(udp_packet(ep("198.18.0.1", 50007), ep("192.0.2.53", 53), q));
    co_await Guest::until([&] { return testing::count_records(cap, "udp associate failed") == 1; });
    co_await rig.stop();
  }());
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "udp associate failed");
  ASSERT_EQ(recs[0].fields.size(), 3u);
  EXPECT_EQ(recs[0].fields[0].value, "198.18.0.1:50007");
  EXPECT_EQ(recs[0].fields[1].value, "192.0.2.53:53");
  EXPECT_EQ(recs[0].fields[2].name, "error");
}

// A flow whose association is refused asks again only after a wait that doubles up to a limit, not for
// every datagram; once the relay accepts, the flow's next attempt carries it again.
TEST(UdpSession, ARefusedFlowBacksOffAndWorksOnceAccepted) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    using Clock = std::chrono::steady_clock;
    auto ex = co_await asio::this_coro::executor;
    UdpEcho echo(ex);
    EngineRig rig;
    rig.ports[53] = echo.port();
    rig.config.udp_backoff_first = 100ms;
    rig.config.udp_backoff_max = 400ms;
    co_await rig.start();
    rig.standin->refuse_associations(true);
    Guest& g = *rig.guest;
    std::vector<std::uint8_t> q{1};
    auto datagram = [&] { g.send_raw(udp_packet(ep("198.18.0.1", 50009), ep("192.0.2.53", 53), q)); };
    const auto t0 = Clock::now();
    for (int i = 0; i < 300; ++i) {
      datagram();
      co_await async::sleep(2ms);
    }
    co_await async::sleep(100ms);  // the last attempt has had its answer
    const auto refused = rig.standin->stats().associations;
    // The attempts the waits allow in the time taken: at 0, 100, 300, 700 ms and then every 400 ms. One
    // more for a request that reached the relay later than the next one.
    const auto elapsed = Clock::now() - t0;
    std::uint64_t allowed = 2;
    for (Clock::duration t{}, wait = rig.config.udp_backoff_first; t + wait <= elapsed;
         t += wait, wait = std::min(wait * 2, rig.config.udp_backoff_max))
      ++allowed;
    EXPECT_GE(refused, 2u);
    EXPECT_LE(refused, allowed) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                << " ms";
    EXPECT_TRUE(g.datagrams().empty());

    rig.standin->refuse_associations(false);
    CO_ASSERT_TRUE(co_await Guest::until(
        [&] {
          datagram();
          return !g.datagrams().empty();
        },
        3s));
    EXPECT_EQ(rig.standin->stats().associations, refused + 1);
    co_await rig.stop();
  }());
}

// A relay that answers UDP ASSOCIATE itself and then sends the engine crafted datagrams.
awaitable<void> crafted_relay(asio::ip::tcp::acceptor& acc, std::vector<std::vector<std::uint8_t>> datagrams) {
  auto ex = co_await asio::this_coro::executor;
  auto [ec, s] = co_await acc.async_accept(kUse);
  if (ec) co_return;
  std::uint8_t buf[13];
  co_await asio::async_read(s, asio::buffer(buf, 3), kUse);
  static const std::uint8_t kOk[] = {5, 0};
  co_await asio::async_write(s, asio::buffer(kOk), kUse);
  co_await asio::async_read(s, asio::buffer(buf, 10), kUse);
  asio::ip::udp::socket u(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t port = u.local_endpoint().port();
  std::uint8_t reply[10] = {
      5, 0, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  co_await asio::async_write(s, asio::buffer(reply), kUse);
  std::vector<std::uint8_t> d(65536);
  asio::ip::udp::endpoint engine;
  co_await u.async_receive_from(asio::buffer(d), engine, kUse);
  for (auto& dg : datagrams) co_await u.async_send_to(asio::buffer(dg), engine, kUse);
  co_await async::sleep(std::chrono::hours(1));
}

TEST(UdpSession, MalformedRelayDatagramsAreDroppedAndTheSessionGoesOn) {
  log::Capture cap(log::LevelFilter::Debug);
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    auto good = [](std::vector<std::uint8_t> payload) {
      return socks::udp_header(SocketAddr(asio::ip::make_address("192.0.2.53"), 53), payload);
    };
    auto fragment = good({1});
    fragment[2] = 1;
    auto v6_source =
        socks::udp_header(SocketAddr(asio::ip::make_address("2001:db8::53"), 53), std::vector<std::uint8_t>{2});
    std::vector<std::vector<std::uint8_t>> crafted = {
        fragment,       v6_source, {0, 0, 0}, {0, 0, 0, 3, 1, 'a', 0, 53}, good(std::vector<std::uint8_t>(1501 - 28)),
        good({9, 9, 9})};
    auto relay = async::AbortOnDrop<void>(async::spawn(ex, crafted_relay(acc, crafted)));
    netstack::EngineConfig config;
    config.socks_proxy = SocketAddr(asio::ip::address_v4::loopback(), acc.local_endpoint().port());
    auto [ours, theirs] = device::pair(64);
    auto engine = async::spawn(ex, netstack::run(std::move(ours), config));
    Guest g(std::move(theirs), ex);
    std::vector<std::uint8_t> q{1};
    g.send_raw(udp_packet(ep("198.18.0.1", 50008), ep("192.0.2.53", 53), q));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.datagrams().size() == 1; }));
    co_await async::sleep(50ms);
    auto got = g.datagrams();
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (std::vector<std::uint8_t>{9, 9, 9}));
    config.shutdown.cancel();
    co_await engine.join();
  }());
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "udp reply larger than the mtu, dropped");
}

}  // namespace
}  // namespace qv::udp
