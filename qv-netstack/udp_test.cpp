#include "qv-netstack/udp.h"

#include <gtest/gtest.h>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "qv-base/co_test.h"
#include "qv-base/log.h"
#include "qv-base/stall_watch.h"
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

// One session on its own, as the stack starts one for a new flow (its first datagram waiting), with the
// stack's part played by the test: its token lets the flow go, and it holds the only permit. Sessions may
// share the turns to ask for their associations (`setups`, with turns of `turn`).
struct LoneSession {
  async::CancellationToken token;
  std::shared_ptr<FlowState> state = std::make_shared<FlowState>(std::make_shared<std::atomic<std::uint64_t>>(0));
  std::shared_ptr<async::Semaphore> permits = std::make_shared<async::Semaphore>(1);
  async::Sender<Packet> datagrams;
  async::Receiver<Packet> out;  // the outbound packet channel, which nobody reads
  async::JoinHandle<void> task;

  LoneSession(async::Executor ex, std::uint16_t proxy_port, std::size_t out_capacity,
              std::shared_ptr<async::Semaphore> setups = nullptr, Duration turn = 1s, Duration handshake_limit = 5s) {
    auto [dtx, drx] = async::channel<Packet>(kChannelCapacity);
    auto [otx, orx] = async::channel<Packet>(out_capacity);
    dtx.try_send(Packet{1});
    datagrams = std::move(dtx);
    out = std::move(orx);
    task = async::spawn(
        ex, session(SessionArgs{30s, SocketAddr(asio::ip::address_v4::loopback(), proxy_port),
                                addr("198.18.0.1", 50010), addr("192.0.2.53", 53), 1500, std::move(drx), std::move(otx),
                                token, handshake_limit, state, permits, std::move(setups), turn}));
  }
};

// How the engine's side of a stand-in's connection ended: "reset", or "end" for an orderly one.
awaitable<std::string> how_it_ends(asio::ip::tcp::socket& s) {
  auto failed = [](std::error_code ec) -> std::string {
    // Wine may report a reset as an abort, and to a wait as well as to a read.
    return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ? "reset" : ec.message();
  };
  std::uint8_t buf[64];
  for (;;) {
    auto [wec] = co_await s.async_wait(asio::socket_base::wait_read, kUse);
    if (wec) co_return failed(wec);
    if (async::peer_reset(s)) co_return "reset";
    std::error_code ec;
    s.read_some(asio::buffer(buf), ec);  // what came before the end
    if (ec == asio::error::eof) co_return "end";
    if (ec) co_return failed(ec);
  }
}

awaitable<void> answer_association(asio::ip::tcp::socket& s, std::uint8_t rep, std::uint16_t relay_port) {
  std::uint8_t request[10];
  static const std::uint8_t kOk[] = {5, 0};
  co_await asio::async_write(s, asio::buffer(kOk), kUse);
  co_await asio::async_read(s, asio::buffer(request), kUse);
  std::uint8_t reply[10] = {
      5, rep, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(relay_port >> 8), static_cast<std::uint8_t>(relay_port)};
  co_await asio::async_write(s, asio::buffer(reply), kUse);
}

// A flow let go at any point of its association, or one the relay refuses, ends its stream with a reset:
// an orderly end would leave the relay a complete request to act on when it gets to it (a phone stream
// opened for nobody), and our side a TIME-WAIT per flow.
TEST(UdpSession, AnAssociationLetGoOrRefusedEndsWithAReset) {
  enum class Stage { kAccepted, kGreeted, kRequested, kAssociated, kRefused };
  struct Case {
    const char* name;
    Stage stage;
  };
  const Case cases[] = {{"let go before the relay read anything", Stage::kAccepted},
                        {"let go while the greeting waits for its answer", Stage::kGreeted},
                        {"let go while the ASSOCIATE waits for its answer", Stage::kRequested},
                        {"let go once associated", Stage::kAssociated},
                        {"refused by the relay", Stage::kRefused}};
  async::Runtime rt;
  for (const auto& c : cases) {
    rt.block_on([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
      asio::ip::udp::socket relay(ex, {asio::ip::address_v4::loopback(), 0});
      LoneSession lone(ex, acc.local_endpoint().port(), 16);
      auto [ec, s] = co_await acc.async_accept(kUse);
      CO_ASSERT_FALSE(ec);
      std::uint8_t greeting[3];
      if (c.stage != Stage::kAccepted) co_await asio::async_read(s, asio::buffer(greeting), kUse);
      if (c.stage == Stage::kRequested) {
        static const std::uint8_t kOk[] = {5, 0};
        std::uint8_t request[10];
        co_await asio::async_write(s, asio::buffer(kOk), kUse);
        co_await asio::async_read(s, asio::buffer(request), kUse);
      }
      if (c.stage == Stage::kAssociated) {
        co_await answer_association(s, 0, relay.local_endpoint().port());
        CO_ASSERT_TRUE(
            co_await Guest::until([&] { return lone.state->association() == FlowState::Association::kMade; }));
      }
      if (c.stage == Stage::kRefused) {
        co_await answer_association(s, 1, 0);
      } else {
        lone.token.cancel();
      }
      co_await lone.task.join();
      const std::string end = co_await how_it_ends(s);
      EXPECT_EQ(end, "reset") << c.name;
      EXPECT_EQ(lone.permits->available(), 1u) << c.name;
    }());
  }
}

// A session waiting for room in the outbound channel (the device is behind) still watches its flow: let
// go there, it ends at once and gives its permit back, rather than when room comes.
TEST(UdpSession, AFlowLetGoWhileItsAnswerWaitsForRoomGivesItsPermitBack) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::udp::socket relay(ex, {asio::ip::address_v4::loopback(), 0});
    LoneSession lone(ex, acc.local_endpoint().port(), 1);  // room for one answer
    auto [ec, s] = co_await acc.async_accept(kUse);
    CO_ASSERT_FALSE(ec);
    std::uint8_t greeting[3];
    co_await asio::async_read(s, asio::buffer(greeting), kUse);
    co_await answer_association(s, 0, relay.local_endpoint().port());
    std::vector<std::uint8_t> d(2048);
    asio::ip::udp::endpoint session_end;
    co_await relay.async_receive_from(asio::buffer(d), session_end, kUse);  // the guest's datagram
    const auto answer = socks::udp_header(addr("192.0.2.53", 53), std::vector<std::uint8_t>{7});
    const auto before = lone.state->last();
    for (int i = 0; i < 2; ++i) co_await relay.async_send_to(asio::buffer(answer), session_end, kUse);
    // Both taken from the relay: the first fills the channel, the second waits for room.
    CO_ASSERT_TRUE(co_await Guest::until([&] { return lone.state->last() >= before + 2 && lone.out.size() == 1; }));
    EXPECT_EQ(lone.permits->available(), 0u);
    lone.token.cancel();
    EXPECT_TRUE(co_await Guest::until([&] { return lone.permits->available() == 1; }));
    lone.out.close();  // ends a session that did not see its flow go, so the test ends either way
    co_await lone.task.join();
    const std::string end = co_await how_it_ends(s);
    EXPECT_EQ(end, "reset");
  }());
}

// A flow whose association the relay leaves unanswered (a phone side that stopped answering, each such ask
// left to its time limit) gives its turn to the next flow once the turn is over and goes on asking, still
// the last to be let go: a flow that comes once the phone answers again is served then, not after the time
// limit of every flow asked into the silence.
TEST(UdpSession, AFlowLeftUnansweredGivesItsTurnToTheNextAndGoesOnAsking) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::udp::socket relay(ex, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = acc.local_endpoint().port();
    auto setups = std::make_shared<async::Semaphore>(1);
    LoneSession unanswered(ex, port, 16, setups, 100ms, 1h);
    auto [ec, silent] = co_await acc.async_accept(kUse);
    CO_ASSERT_FALSE(ec);
    std::uint8_t greeting[3];
    co_await asio::async_read(silent, asio::buffer(greeting), kUse);

    LoneSession next(ex, port, 16, setups, 100ms, 1h);
    auto asked = co_await async::timeout(20s, acc.async_accept(kUse));
    CO_ASSERT_TRUE(asked);  // else the next flow waits for the unanswered one's time limit
    auto& [aec, s] = *asked;
    CO_ASSERT_FALSE(aec);
    co_await asio::async_read(s, asio::buffer(greeting), kUse);
    co_await answer_association(s, 0, relay.local_endpoint().port());
    CO_ASSERT_TRUE(co_await Guest::until([&] { return next.state->association() == FlowState::Association::kMade; }));
    EXPECT_EQ(setups->available(), 1u);
    EXPECT_TRUE(unanswered.state->asking());
    EXPECT_EQ(unanswered.state->association(), FlowState::Association::kPending);

    unanswered.token.cancel();
    next.token.cancel();
    co_await unanswered.task.join();
    co_await next.task.join();
    EXPECT_EQ(co_await how_it_ends(silent), "reset");
    EXPECT_EQ(setups->available(), 1u);
  }());
}

}  // namespace
}  // namespace qv::udp
