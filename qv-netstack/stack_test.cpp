#include "qv-netstack/stack.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "qv-base/log.h"
#include "qv-netstack/test_support.h"

namespace qv::stack {
namespace {

using namespace std::chrono_literals;
using tcpip::tcp_flags::kAck;
using tcpip::tcp_flags::kRst;
using tcpip::tcp_flags::kSyn;
using testing::ep;
using testing::tcp_packet;
using testing::udp_packet;

// A stack on a running runtime; UDP sessions it starts find nobody at the proxy and end.
struct Fixture {
  async::Runtime rt;
  async::CancellationToken token;
  async::Sender<Packet> out_tx;
  async::Receiver<Packet> out_rx;
  std::unique_ptr<Stack> stack;

  explicit Fixture(netstack::EngineConfig config = {}) {
    auto [tx, rx] = async::channel<Packet>(4096);
    out_tx = std::move(tx);
    out_rx = std::move(rx);
    if (config.socks_proxy.port() == 0) config.socks_proxy = netstack::SocketAddr(asio::ip::address_v4::loopback(), 1);
    stack = std::make_unique<Stack>(config, out_tx, token, rt.executor());
  }
  ~Fixture() {
    token.cancel();
    stack.reset();
  }
  // The TCP segments the interface produced: flags, sequence number and payload.
  struct Segment {
    std::uint8_t flags;
    std::uint32_t seq;
    std::string payload;
  };
  std::vector<Segment> take_segments() {
    std::vector<Segment> r;
    for (auto& p : stack->take_tx()) {
      auto ip = tcpip::parse_ip(p);
      if (!ip) continue;
      if (auto seg = tcpip::parse_tcp(*ip)) {
        r.push_back({seg->header.flags, seg->header.seq.value(), {seg->payload.begin(), seg->payload.end()}});
      }
    }
    return r;
  }
  std::vector<std::uint8_t> take_flags() {
    std::vector<std::uint8_t> r;
    for (auto& s : take_segments()) r.push_back(s.flags);
    return r;
  }
};

void fix_v4_checksum(Packet& p) {
  tcpip::store16(&p[10], 0);
  tcpip::Checksum c;
  c.add({p.data(), std::size_t{p[0] & 0x0fu} * 4});
  tcpip::store16(&p[10], c.finish());
}

Packet syn(const std::string& src, std::uint16_t sport, const std::string& dst, std::uint16_t dport = 80,
           std::uint8_t flags = kSyn) {
  return tcp_packet(ep(src, sport), ep(dst, dport), 1000, 0, flags);
}

TEST(StackIntake, ClassifiesTcpPackets) {
  using Mutate = std::function<void(Packet&)>;
  struct Case {
    const char* name;
    std::string dst;
    Mutate mutate;
    bool accepted;
  };
  auto v4 = [](Mutate m) {
    return [m](Packet& p) {
      m(p);
      fix_v4_checksum(p);
    };
  };
  const Mutate none = [](Packet&) {};
  const Case cases[] = {
      {"plain IPv4 SYN", "203.0.113.5", none, true},
      {"don't-fragment only", "203.0.113.5", v4([](Packet& p) { p[6] = 0x40; }), true},
      {"more fragments", "203.0.113.5", v4([](Packet& p) { p[6] = 0x20; }), false},
      {"fragment offset", "203.0.113.5", v4([](Packet& p) { p[7] = 1; }), false},
      {"reserved bit is not examined", "203.0.113.5", v4([](Packet& p) { p[6] |= 0x80; }), true},
      {"bad header checksum", "203.0.113.5", [](Packet& p) { p[10] ^= 1; }, false},
      {"total length beyond the packet", "203.0.113.5", v4([](Packet& p) { tcpip::store16(&p[2], 100); }), false},
      {"total length below the header", "203.0.113.5", v4([](Packet& p) { tcpip::store16(&p[2], 19); }), false},
      {"header length field 4", "203.0.113.5", v4([](Packet& p) { p[0] = 0x44; }), false},
      {"shorter than 20 bytes", "203.0.113.5", [](Packet& p) { p.resize(19); }, false},
      {"bytes beyond the total length are ignored", "203.0.113.5", [](Packet& p) { p.resize(p.size() + 7, 0xee); },
       true},
      {"multicast", "224.0.0.251", none, false},
      {"limited broadcast", "255.255.255.255", none, false},
      {"loopback", "127.0.0.1", none, false},
      {"link-local", "169.254.1.1", none, false},
      {"unspecified", "0.0.0.0", none, false},
      {"reserved 240/4 is not filtered", "240.0.0.1", none, true},
      {"plain IPv6 SYN", "2001:db8:5::9", none, true},
      {"IPv6 multicast", "ff02::fb", none, false},
      {"IPv6 link-local", "fe80::1", none, false},
      {"IPv6 unspecified", "::", none, false},
      {"IPv6 loopback", "::1", none, false},
      {"IPv6 payload length beyond the packet", "2001:db8:5::9", [](Packet& p) { tcpip::store16(&p[4], 200); }, false},
      {"version 5", "203.0.113.5", [](Packet& p) { p[0] = 0x55; }, false},
      {"empty", "203.0.113.5", [](Packet& p) { p.clear(); }, false},
      {"TCP data offset 16", "203.0.113.5", v4([](Packet& p) { p[32] = 0x40; }), false},
      {"TCP data offset beyond the segment", "203.0.113.5", v4([](Packet& p) { p[32] = 0x60; }), false},
      {"SYN with ACK", "203.0.113.5", v4([](Packet& p) { p[33] |= kAck; }), false},
  };
  Fixture f;
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool v6 = c.dst.find(':') != std::string::npos;
    Packet p = syn(v6 ? "fd00::2" : "198.18.0.1", port++, c.dst);
    c.mutate(p);
    std::size_t before = f.stack->pending_count();
    f.stack->intake(std::move(p));
    EXPECT_EQ(f.stack->pending_count() - before, c.accepted ? 1u : 0u);
  }
}

TEST(StackIntake, ClassifiesUdpDatagrams) {
  using Mutate = std::function<void(Packet&)>;
  struct Case {
    const char* name;
    std::string src, dst;
    std::uint16_t dport;
    std::optional<std::uint16_t> checksum;
    Mutate mutate;
    bool accepted;
  };
  const Mutate none = [](Packet&) {};
  const std::uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Case cases[] = {
      {"computed checksum", "198.18.0.1", "192.0.2.53", 53, std::nullopt, none, true},
      {"checksum 0 over IPv4", "198.18.0.1", "192.0.2.53", 53, 0, none, true},
      {"checksum 0 over IPv6", "fd00::2", "2001:db8::53", 53, 0, none, true},
      {"wrong checksum", "198.18.0.1", "192.0.2.53", 53, 0x1234, none, false},
      {"port 0", "198.18.0.1", "192.0.2.53", 0, std::nullopt, none, false},
      {"length field 7", "198.18.0.1", "192.0.2.53", 53, 0, [](Packet& p) { tcpip::store16(&p[24], 7); }, false},
      {"length field beyond the payload", "198.18.0.1", "192.0.2.53", 53, 0,
       [](Packet& p) { tcpip::store16(&p[24], 21); }, false},
      {"shorter than a header", "198.18.0.1", "192.0.2.53", 53, 0,
       [](Packet& p) {
         p.resize(27);
         tcpip::store16(&p[2], 27);
         fix_v4_checksum(p);
       },
       false},
      {"ICMP is never taken", "198.18.0.1", "192.0.2.53", 53, 0,
       [](Packet& p) {
         p[9] = 1;
         fix_v4_checksum(p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stack of its own per case: an accepted flow's session ends soon (nothing serves the SOCKS5
    // port), and the next new flow would sweep it away, so counts across cases would race.
    Fixture f;
    Packet p = udp_packet(ep(c.src, 50000), ep(c.dst, c.dport), data, c.checksum);
    c.mutate(p);
    f.stack->intake(std::move(p));
    EXPECT_EQ(f.stack->udp_flow_count(), c.accepted ? 1u : 0u);
    f.stack->poll();
    EXPECT_TRUE(f.stack->take_tx().empty());  // nothing answers a dropped packet, nor ICMP
  }
}

TEST(StackIntake, OneSocketPerSynAndTheSessionLimit) {
  log::Capture cap(log::LevelFilter::Debug);
  Fixture f;
  f.stack->intake(syn("198.18.0.1", 1, "203.0.113.5"));
  f.stack->intake(syn("198.18.0.1", 1, "203.0.113.5"));  // repeated before the next poll
  EXPECT_EQ(f.stack->pending_count(), 1u);
  for (std::uint16_t p = 2; p <= kMaxTcpSessions; ++p) f.stack->intake(syn("198.18.0.1", p, "203.0.113.5"));
  EXPECT_EQ(f.stack->pending_count(), kMaxTcpSessions);
  EXPECT_FALSE(cap.contains(log::Level::Debug, "too many tcp sessions"));
  f.stack->intake(syn("198.18.0.1", 9999, "203.0.113.5"));
  EXPECT_EQ(f.stack->pending_count(), kMaxTcpSessions);
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "qv_netstack::stack");
  EXPECT_EQ(recs[0].message, "too many tcp sessions");
  EXPECT_EQ(recs[0].fields, (std::vector<log::Field>{{"client", "198.18.0.1:9999"}, {"target", "203.0.113.5:80"}}));

  f.stack->poll();
  EXPECT_EQ(f.stack->pending_count(), 0u);
  EXPECT_EQ(f.stack->session_count(), kMaxTcpSessions);
  auto flags = f.take_flags();
  EXPECT_EQ(std::count(flags.begin(), flags.end(), kSyn | kAck), static_cast<long>(kMaxTcpSessions));
  EXPECT_EQ(std::count(flags.begin(), flags.end(), kRst | kAck), 1);  // the SYN over the limit
  f.stack->intake(syn("198.18.0.1", 10000, "203.0.113.5"));           // sessions count as well
  EXPECT_EQ(f.stack->pending_count(), 0u);
}

TEST(StackIntake, SynToPortZeroGetsAReset) {
  Fixture f;
  f.stack->intake(syn("198.18.0.1", 5000, "203.0.113.5", 0));
  EXPECT_EQ(f.stack->pending_count(), 0u);  // nothing can listen there
  f.stack->poll();
  EXPECT_EQ(f.take_flags(), std::vector<std::uint8_t>{kRst | kAck});
}

// Sessions queued on an executor that never runs keep their channels open, so the counts are exact.
TEST(StackIntake, UdpFlowsAreCappedAndTheLeastRecentlyActiveOneMakesRoom) {
  log::Capture cap(log::LevelFilter::Debug);
  asio::io_context never_run;
  auto [tx, rx] = async::channel<Packet>(16);
  async::CancellationToken token;
  netstack::EngineConfig config;
  config.socks_proxy = netstack::SocketAddr(asio::ip::address_v4::loopback(), 1);
  Stack st(config, tx, token, never_run.get_executor());
  const std::uint8_t data[4] = {1, 2, 3, 4};
  auto datagram = [&](std::uint16_t port) {
    st.intake(udp_packet(ep("198.18.0.1", port), ep("192.0.2.53", 53), data));
  };
  auto has = [&](std::uint16_t port) {
    return st.has_udp_flow(
        {netstack::to_socket_addr(ep("198.18.0.1", port)), netstack::to_socket_addr(ep("192.0.2.53", 53))});
  };
  for (std::uint16_t p = 0; p < kMaxUdpFlows; ++p) datagram(static_cast<std::uint16_t>(10000 + p));
  EXPECT_EQ(st.udp_flow_count(), kMaxUdpFlows);
  EXPECT_EQ(testing::count_records(cap, "too many udp flows, ending the least recently active"), 0u);
  datagram(10000);  // the first flow is active again; 10001 is now the least recently active
  datagram(20000);
  EXPECT_EQ(st.udp_flow_count(), kMaxUdpFlows);
  EXPECT_TRUE(has(10000));
  EXPECT_FALSE(has(10001));
  EXPECT_TRUE(has(20000));
  EXPECT_EQ(testing::count_records(cap, "too many udp flows, ending the least recently active"), 1u);
  token.cancel();
}

TEST(StackIntake, TwoGuestsToOneDestinationInOneBatch) {
  Fixture f;
  f.stack->intake(syn("198.18.0.1", 5000, "203.0.113.5", 443));
  f.stack->intake(syn("198.18.0.2", 5000, "203.0.113.5", 443));
  f.stack->poll();
  ASSERT_EQ(f.stack->session_count(), 2u);
  for (const char* client : {"198.18.0.1", "198.18.0.2"}) {
    FlowKey key{netstack::to_socket_addr(ep(client, 5000)), netstack::to_socket_addr(ep("203.0.113.5", 443))};
    const auto* s = f.stack->socket_of(key);
    ASSERT_NE(s, nullptr) << client;
    EXPECT_EQ(s->remote_endpoint()->to_string(), std::string(client) + ":5000");
  }
}

TEST(StackPoll, HandshakeNeverCompletedIsGivenUpAndRemoved) {
  netstack::EngineConfig config;
  config.tcp.initial_rto = 10ms;
  config.tcp.min_rto = 10ms;
  config.tcp.syn_ack_retries = 2;
  Fixture f(config);
  f.stack->intake(syn("198.18.0.1", 7000, "203.0.113.5"));
  f.stack->poll();
  EXPECT_EQ(f.stack->session_count(), 1u);
  std::size_t syn_acks = 0;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (f.stack->session_count() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(f.stack->poll_delay().value_or(5ms));
    f.stack->poll();
    for (auto fl : f.take_flags()) {
      EXPECT_EQ(fl, kSyn | kAck);  // no reset when giving up
      ++syn_acks;
    }
  }
  EXPECT_EQ(f.stack->session_count(), 0u);
  EXPECT_EQ(f.stack->socket_count(), 0u);
  EXPECT_EQ(syn_acks, 3u);  // the first and two more
  EXPECT_EQ(f.stack->poll_delay(), std::nullopt);
}

// A session task asks for a reset (here: the relay stayed silent past the idle limit) after passing on
// the relay's last bytes, and the engine gets to both only afterwards: the bytes still reach the guest,
// and the reset follows once the guest has acknowledged them.
TEST(StackPoll, BytesPassedOnBeforeAResetRequestReachTheGuestFirst) {
  async::Runtime proxy_rt;
  asio::ip::tcp::acceptor acceptor(proxy_rt.executor(), {asio::ip::address_v4::loopback(), 0});
  std::atomic<bool> reset_seen = false;
  // Named, so that the captures the coroutine reads outlive the spawn call.
  auto proxy = [&]() -> async::awaitable<void> {
    auto [ec, s] = co_await acceptor.async_accept(async::kUse);
    if (ec) co_return;
    std::uint8_t greeting[3], request[10];
    static const std::uint8_t kMethod[] = {0x05, 0x00};
    static const std::uint8_t kReply[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 'n', 'o', '\n'};
    co_await asio::async_read(s, asio::buffer(greeting), async::kUse);
    co_await asio::async_write(s, asio::buffer(kMethod), async::kUse);
    co_await asio::async_read(s, asio::buffer(request), async::kUse);  // IPv4 target
    co_await asio::async_write(s, asio::buffer(kReply), async::kUse);
    std::uint8_t b;
    auto [rec, n] = co_await s.async_read_some(asio::buffer(&b, 1), async::kUse);
    reset_seen = rec == asio::error::connection_reset;  // the session's reset of the stream, after its request
  };
  async::spawn(proxy_rt.executor(), proxy());

  netstack::EngineConfig config;
  config.socks_proxy = acceptor.local_endpoint();
  config.tcp_idle_timeout = 300ms;
  Fixture f(config);
  const auto guest = ep("198.18.0.1", 7001), dst = ep("203.0.113.5", 80);
  f.stack->intake(tcp_packet(guest, dst, 1000, 0, kSyn));
  f.stack->poll();
  auto synack = f.take_segments();
  ASSERT_EQ(synack.size(), 1u);
  std::uint32_t next = synack[0].seq + 1;
  f.stack->intake(tcp_packet(guest, dst, 1001, next, kAck));
  f.stack->poll();  // the session task starts
  // No polls while the task relays, times out and asks for the reset.
  for (int i = 0; i < 500 && !reset_seen; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reset_seen);

  f.stack->poll();
  auto first = f.take_segments();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].payload, "no\n");
  EXPECT_EQ(first[0].flags & kRst, 0);
  f.stack->intake(tcp_packet(guest, dst, 1001, next + 3, kAck));
  bool reset = false;
  for (int i = 0; i < 500 && !reset; ++i) {
    f.stack->poll();
    for (auto& s : f.take_segments()) reset |= (s.flags & kRst) != 0;
    if (!reset) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reset);
}

}  // namespace
}  // namespace qv::stack
