#include "qv-netstack/stack.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "qv-base/co_test.h"
#include "qv-base/log.h"
#include "qv-netstack/test_support.h"

namespace qv::stack {
namespace {

using namespace std::chrono_literals;
using tcpip::Endpoint;
using tcpip::tcp_flags::kAck;
using tcpip::tcp_flags::kRst;
using tcpip::tcp_flags::kSyn;
using test::eventually;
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
  // The TCP segments the interface produced: flags, sequence number, payload, acknowledgement number,
  // window and the guest's port they go to.
  struct Segment {
    std::uint8_t flags;
    std::uint32_t seq;
    std::string payload;
    std::uint32_t ack = 0;
    std::uint16_t window = 0;
    std::uint16_t port = 0;
  };
  std::vector<Segment> take_segments() {
    std::vector<Segment> r;
    for (auto& p : stack->take_tx()) {
      auto ip = tcpip::parse_ip(p);
      if (!ip) continue;
      if (auto seg = tcpip::parse_tcp(*ip)) {
        const auto& h = seg->header;
        r.push_back(
            {h.flags, h.seq.value(), {seg->payload.begin(), seg->payload.end()}, h.ack.value(), h.window, h.dst_port});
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

// A SOCKS5 proxy that never answers: it keeps every stream it takes, and as each new one arrives it
// first lets go of those whose far end has closed, then counts the streams open at once. A stream the
// engine closed before it connected the next has its end queued by then (loopback), so the count is exact.
class SilentProxy {
 public:
  SilentProxy() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentProxy() {
    stop_ = true;
    thread_.join();
  }
  netstack::SocketAddr address() const {
    return netstack::SocketAddr(asio::ip::address_v4::loopback(), acceptor_.local_endpoint().port());
  }
  std::size_t accepted() const { return read(accepted_); }
  std::size_t peak() const { return read(peak_); }
  std::size_t open() const { return read(open_count_); }

 private:
  std::size_t read(const std::size_t& v) const {
    std::lock_guard lk(mu_);
    return v;
  }
  void run() {
    while (!stop_) {
      asio::ip::tcp::socket s(io_);
      std::error_code ec;
      acceptor_.accept(s, ec);
      std::lock_guard lk(mu_);
      std::erase_if(open_, [](asio::ip::tcp::socket& o) { return closed(o); });
      if (!ec) {
        s.non_blocking(true, ec);
        open_.push_back(std::move(s));
        ++accepted_;
        peak_ = std::max(peak_, open_.size());
      }
      open_count_ = open_.size();
      if (ec) std::this_thread::sleep_for(1ms);
    }
  }
  static bool closed(asio::ip::tcp::socket& s) {
    std::uint8_t b[64];
    for (;;) {
      std::error_code ec;
      s.read_some(asio::buffer(b), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
      if (ec) return true;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<asio::ip::tcp::socket> open_;
  std::size_t accepted_ = 0, peak_ = 0, open_count_ = 0;
};

// The engine's workers fall behind while flows are let go: the sessions of flows already let go have not
// run to close their streams when the new flows' sessions start. The streams towards the proxy stay
// within the bound all the same, a flow let go before its session got a permit never connects, and a flow
// that waited is served once a permit comes back. (Every flow of the table is being asked for here, so
// the first new flow ends the least active of them; after that the new flows, not being asked for yet,
// make room by ending one another.)
TEST(StackIntake, UdpStreamsTowardsTheProxyStayBoundedWhileTheWorkersLag) {
  SilentProxy proxy;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  auto [tx, rx] = async::channel<Packet>(16);
  async::CancellationToken token;
  netstack::EngineConfig config;
  config.socks_proxy = proxy.address();
  config.socks_handshake_timeout = 1h;  // every session stays in its handshake
  config.udp_setups = kMaxUdpFlows;     // the flows' permits alone bound them here
  auto st = std::make_unique<Stack>(config, tx, token, io.get_executor());
  const std::uint8_t data[4] = {1, 2, 3, 4};
  auto new_flows = [&](std::uint16_t first, std::uint16_t n) {
    for (std::uint16_t p = first; p < first + n; ++p)
      st->intake(udp_packet(ep("198.18.0.1", p), ep("192.0.2.53", 53), data));
  };

  new_flows(10000, kMaxUdpFlows);
  ASSERT_TRUE(eventually([&] { return proxy.accepted() == kMaxUdpFlows; }));

  std::promise<void> blocked, go;
  asio::post(io, [&] {
    blocked.set_value();
    go.get_future().wait();
  });
  blocked.get_future().wait();
  new_flows(20000, 3 * kMaxUdpFlows);  // each ends the least recently active flow
  go.set_value();

  // The last new flow connects once the flow let go has closed its stream.
  EXPECT_TRUE(eventually([&] { return proxy.accepted() >= kMaxUdpFlows + 1 && proxy.open() == kMaxUdpFlows; }));
  EXPECT_EQ(proxy.accepted(), kMaxUdpFlows + 1);
  EXPECT_LE(proxy.peak(), kMaxUdpFlows);

  token.cancel();
  st.reset();
  work.reset();
  worker.join();
}

// Only a few associations are asked for at once, so that a flood of new flows never queues the TCP
// connections' own phone connections behind theirs; the rest wait. A flow being asked for is not the one
// let go to make room (its phone connection is half made): the least active of those waiting goes, and
// never connects.
TEST(StackIntake, OnlyAFewUdpAssociationsAreAskedForAtOnceAndThoseAreNotLetGo) {
  SilentProxy proxy;
  async::Runtime rt;
  auto [tx, rx] = async::channel<Packet>(16);
  async::CancellationToken token;
  netstack::EngineConfig config;
  config.socks_proxy = proxy.address();
  config.socks_handshake_timeout = 1h;  // every session asked for stays in its handshake
  config.udp_setups = 2;
  config.udp_setup_turn = 1h;  // and keeps its turn
  auto st = std::make_unique<Stack>(config, tx, token, rt.executor());
  const std::uint8_t data[4] = {1, 2, 3, 4};
  auto new_flows = [&](std::uint16_t first, std::uint16_t n) {
    for (std::uint16_t p = first; p < first + n; ++p)
      st->intake(udp_packet(ep("198.18.0.1", p), ep("192.0.2.53", 53), data));
  };
  auto has = [&](std::uint16_t port) {
    return st->has_udp_flow(
        {netstack::to_socket_addr(ep("198.18.0.1", port)), netstack::to_socket_addr(ep("192.0.2.53", 53))});
  };

  new_flows(10000, 5);
  ASSERT_TRUE(eventually([&] { return proxy.accepted() == 2; }));
  new_flows(20000, kMaxUdpFlows);  // each beyond the table's room ends the least active flow not being asked for
  EXPECT_EQ(st->udp_flow_count(), kMaxUdpFlows);
  int first_kept = 0;
  for (std::uint16_t p = 10000; p < 10005; ++p) first_kept += has(p);
  EXPECT_EQ(first_kept, 2) << "of the first five, the two being asked for stay";
  std::this_thread::sleep_for(200ms);  // time for a stream beyond the bound to arrive, if one were made
  EXPECT_EQ(proxy.accepted(), 2u);
  EXPECT_EQ(proxy.peak(), 2u);

  token.cancel();
  st.reset();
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

// A SOCKS5 endpoint on a runtime of its own: for each connection the handshake (an IPv4 target), then
// `script` on the stream.
class ScriptedProxy {
 public:
  using Script = std::function<async::awaitable<void>(asio::ip::tcp::socket&)>;
  // With `receive_buffer`, the connections take at most about that much before their script reads.
  explicit ScriptedProxy(Script script, int receive_buffer = 0)
      : acceptor_(rt_.executor(), {asio::ip::address_v4::loopback(), 0}), script_(std::move(script)) {
    if (receive_buffer > 0) acceptor_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    async::spawn(rt_.executor(), accept_loop());
  }
  ~ScriptedProxy() { rt_.shutdown(); }  // before the script and the acceptor go
  netstack::SocketAddr endpoint() const { return acceptor_.local_endpoint(); }

 private:
  async::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(async::kUse);
      if (ec) co_return;
      async::spawn(rt_.executor(), serve(std::move(s)));
    }
  }
  async::awaitable<void> serve(asio::ip::tcp::socket s) {
    std::uint8_t greeting[3], request[10];
    static const std::uint8_t kMethod[] = {0x05, 0x00};
    static const std::uint8_t kReply[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    co_await asio::async_read(s, asio::buffer(greeting), async::kUse);
    co_await asio::async_write(s, asio::buffer(kMethod), async::kUse);
    co_await asio::async_read(s, asio::buffer(request), async::kUse);  // IPv4 target
    co_await asio::async_write(s, asio::buffer(kReply), async::kUse);
    co_await script_(s);
  }
  async::Runtime rt_;
  asio::ip::tcp::acceptor acceptor_;
  Script script_;
};

// A session task asks for a reset (here: the relay stayed silent past the idle limit) after passing on
// the relay's last bytes, and the engine gets to both only afterwards: the bytes still reach the guest,
// and the reset follows once the guest has acknowledged them.
TEST(StackPoll, BytesPassedOnBeforeAResetRequestReachTheGuestFirst) {
  std::atomic<bool> reset_seen = false;
  ScriptedProxy proxy([&](asio::ip::tcp::socket& s) -> async::awaitable<void> {
    static const std::uint8_t kLine[] = {'n', 'o', '\n'};
    co_await asio::async_write(s, asio::buffer(kLine), async::kUse);
    std::uint8_t b;
    auto [rec, n] = co_await s.async_read_some(asio::buffer(&b, 1), async::kUse);
    reset_seen = rec == asio::error::connection_reset;  // the session's reset of the stream, after its request
  });

  netstack::EngineConfig config;
  config.socks_proxy = proxy.endpoint();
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

// A guest connection driven by hand that never reads: it takes in-order data up to `takes` bytes and
// answers every segment with an ACK offering what is left of its 64 KiB window, 0 once it has taken `takes`;
// with `takes` below that it takes less than it offered room for, drops the rest and shuts its window, as
// Linux guests were seen to do under load. Like Linux (RFC 5961), it takes a reset only at the very number
// it expects next.
struct ShutGuest {
  // `uploads`: sends as far as the engine's window lets it; `closes`: sends its FIN once connected.
  ShutGuest(std::uint16_t port, std::size_t takes, bool uploads, bool closes)
      : port(port), takes(takes), uploads(uploads), closes(closes) {}
  static constexpr std::size_t kWindow = 65535;
  std::uint16_t port;
  std::size_t takes;
  bool uploads, closes;
  Endpoint local = ep("198.18.0.1", port), remote = ep("203.0.113.5", 80);
  std::uint32_t snd_nxt = 1001, rcv_nxt = 0, peer_una = 0, peer_wnd = 0;
  std::size_t taken = 0;
  bool established = false;
  std::optional<std::uint32_t> reset_seq;

  bool reset_accepted() const { return reset_seq == rcv_nxt; }
  std::uint16_t wnd() const { return static_cast<std::uint16_t>(taken >= takes ? 0 : kWindow - taken); }
  bool shut() const { return established && wnd() == 0; }
  Packet ack() const { return tcp_packet(local, remote, snd_nxt, rcv_nxt, kAck, {}, wnd()); }

  Packet syn() const { return tcp_packet(local, remote, 1000, 0, kSyn); }
  // Answers one segment from the stack.
  std::vector<Packet> on(const Fixture::Segment& s) {
    if (s.flags & kRst) {
      if (!reset_seq) reset_seq = s.seq;
      return {};
    }
    peer_una = s.ack, peer_wnd = s.window;
    if ((s.flags & kSyn) && !established) {
      established = true;
      rcv_nxt = s.seq + 1;
      std::vector<Packet> r{ack()};
      if (closes) r.push_back(tcp_packet(local, remote, snd_nxt++, rcv_nxt, kAck | tcpip::tcp_flags::kFin, {}, wnd()));
      return r;
    }
    if (s.seq == rcv_nxt && !s.payload.empty()) {
      std::size_t k = std::min(s.payload.size(), takes - std::min(takes, taken));
      taken += k;
      rcv_nxt += static_cast<std::uint32_t>(k);
    }
    if (s.payload.empty() && s.seq != rcv_nxt - 1) return {};  // nothing to answer but a window probe
    return {ack()};
  }
  // Upload segments the engine's window lets through now.
  std::vector<Packet> tick() {
    std::vector<Packet> r;
    static const std::vector<std::uint8_t> kData(1400, 'u');
    while (uploads && established && snd_nxt - peer_una + kData.size() <= peer_wnd && r.size() < 16) {
      r.push_back(tcp_packet(local, remote, snd_nxt, rcv_nxt, kAck, kData, wnd()));
      snd_nxt += static_cast<std::uint32_t>(kData.size());
    }
    return r;
  }
};

// Polls the stack as the engine loop would (as its timers ask, and at least every 5 ms), handing the
// segments for the guest's port to it and its answers back, until `done` holds or `limit` passes; true
// when it held.
template <class Guest>
bool drive(Fixture& f, Guest& g, Duration limit, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    f.stack->poll();
    for (auto& s : f.take_segments()) {
      if (s.port != g.local.port) continue;
      for (auto& p : g.on(s)) f.stack->intake(std::move(p));
    }
    for (auto& p : g.tick()) f.stack->intake(std::move(p));
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::min<Duration>(f.stack->poll_delay().value_or(5ms), 5ms));
  }
}

// Drives until the guest is reset, which must come within `within` and at the number it expects; the
// engine then lets the connection go.
void expect_reset_taken(Fixture& f, ShutGuest& g, Duration within) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(drive(f, g, 4s, [&] { return g.reset_seq.has_value(); })) << "no reset";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, within);
  EXPECT_TRUE(g.reset_accepted()) << "reset at " << *g.reset_seq << ", the guest expects " << g.rcv_nxt;
  EXPECT_TRUE(drive(f, g, 1s, [&] { return f.stack->session_count() == 0; }));
}

// Sends `bytes` and, once `fail` is set, resets.
ScriptedProxy::Script send_then_reset(std::size_t bytes, const std::atomic<bool>& fail) {
  return [bytes, &fail](asio::ip::tcp::socket& s) -> async::awaitable<void> {
    std::vector<std::uint8_t> lots(bytes, 'd');
    auto told = [&]() -> async::awaitable<void> {
      while (!fail) co_await async::sleep(2ms);
    };
    co_await async::either(asio::async_write(s, asio::buffer(lots), async::kUse), told());
    co_await told();
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  };
}

// The far end fails while the guest, its window shut, holds far less than what was passed on for it: the
// guest is reset within the linger, at the number it expects, and the engine lets the connection go.
TEST(StackPoll, FarEndFailingBehindAShutWindowResetsTheGuestWithinTheLinger) {
  struct Case {
    const char* name;
    std::size_t bytes;  // what the far end sends before it fails
    bool uploads;
  };
  const Case cases[] = {
#if !defined(_WIN32)  // Wine gives a read after the peer's reset the queued bytes, then an end, not the reset
    {"the far end resets (the task's read fails, the rest waits in the socket)", 300 * 1024, false},
#endif
    {"the far end resets while the guest uploads (the task's write fails, the read-out waits for the guest)",
     600 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> fail = false;
    ScriptedProxy proxy(send_then_reset(c.bytes, fail));
    netstack::EngineConfig config;
    config.socks_proxy = proxy.endpoint();
    config.tcp_idle_timeout = 60s;  // not the idle limit: the linger must end it
    config.reset_linger = 200ms;
    config.tcp.max_rto = 100ms;  // zero-window probes, answered, at least this often
    Fixture f(config);
    ShutGuest g(7100, 40000, c.uploads, false);
    f.stack->intake(g.syn());
    ASSERT_TRUE(drive(f, g, 5s, [&] { return g.shut(); }));
    drive(f, g, 300ms, [] { return false; });  // everything queues up
    fail = true;
    expect_reset_taken(f, g, 2s);
  }
}

// The idle limit ends a session whatever it waits for, also the guest behind a window that stays shut
// while it answers every probe: the relay silent (the task asks for the reset, which then waits for the
// guest), or the task long done with the rest of the data and the end queued in the socket.
TEST(StackPoll, IdleLimitEndsASessionWhoseGuestKeepsItsWindowShut) {
  struct Case {
    const char* name;
    bool guest_closes;
    std::size_t bytes;  // what the far end sends before it goes quiet or ends
    bool far_end_ends;
  };
  const Case cases[] = {
      {"the far end goes quiet", false, 600 * 1024, false},
      {"the far end ends and so does the guest: the task is done", true, 250 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stream_reset = false;
    ScriptedProxy proxy([&](asio::ip::tcp::socket& s) -> async::awaitable<void> {
      std::vector<std::uint8_t> data(c.bytes, 'd');
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), async::kUse);  // quiet when blocked
      if (c.far_end_ends) s.shutdown(asio::socket_base::shutdown_send);
      std::uint8_t b[256];
      while (!ec) std::tie(ec, n) = co_await s.async_read_some(asio::buffer(b), async::kUse);
      stream_reset = ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
    });
    netstack::EngineConfig config;
    config.socks_proxy = proxy.endpoint();
    config.tcp_idle_timeout = 500ms;
    config.tcp.max_rto = 100ms;  // zero-window probes, answered, at least this often
    Fixture f(config);
    ShutGuest g(7200, 40000, false, c.guest_closes);
    f.stack->intake(g.syn());
    ASSERT_TRUE(drive(f, g, 5s, [&] { return g.shut(); }));
    expect_reset_taken(f, g, 2s);
    if (!c.far_end_ends) {
      EXPECT_TRUE(drive(f, g, 1s, [&] { return stream_reset.load(); }));
    }
  }
}

// A guest connection driven by hand that uploads as far as the engine's window lets it (or `limit` bytes,
// then ends its side), ends its side when told, and takes and acknowledges everything the engine sends,
// its FIN included.
struct UploadingGuest {
  Endpoint local = ep("198.18.0.1", 7300), remote = ep("203.0.113.5", 80);
  std::uint32_t snd_nxt = 1001, rcv_nxt = 0, peer_una = 0, peer_wnd = 0;
  std::size_t sent = 0;
  std::size_t limit = SIZE_MAX;
  std::chrono::steady_clock::time_point sent_at = std::chrono::steady_clock::now();
  bool established = false, ended = false, fin_received = false;
  bool answers = true;  // false: it takes and answers nothing more (a FIN the engine sends stays unacknowledged)

  static std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>(i ^ (i >> 8) ^ 0x5A); }
  Packet ack() const { return tcp_packet(local, remote, snd_nxt, rcv_nxt, kAck); }
  Packet syn() const { return tcp_packet(local, remote, 1000, 0, kSyn); }
  Packet fin() {
    ended = true;
    return tcp_packet(local, remote, snd_nxt++, rcv_nxt, kAck | tcpip::tcp_flags::kFin);
  }
  Packet rst() const { return tcp_packet(local, remote, snd_nxt, 0, kRst); }
  // Nothing more went out for this long: every buffer on the way to the far end is full.
  bool stalled() const { return established && std::chrono::steady_clock::now() - sent_at > 300ms; }

  std::vector<Packet> on(const Fixture::Segment& s) {
    if ((s.flags & kRst) || !answers) return {};
    peer_una = s.ack, peer_wnd = s.window;
    if ((s.flags & kSyn) && !established) {
      established = true;
      rcv_nxt = s.seq + 1;
      return {ack()};
    }
    bool answer = false;
    if (s.seq == rcv_nxt && !s.payload.empty()) rcv_nxt += static_cast<std::uint32_t>(s.payload.size()), answer = true;
    if ((s.flags & tcpip::tcp_flags::kFin) && s.seq + s.payload.size() == rcv_nxt && !fin_received) {
      fin_received = true;
      rcv_nxt += 1;
      answer = true;
    }
    if (answer) return {ack()};
    return {};
  }
  std::vector<Packet> tick() {
    std::vector<Packet> r;
    std::vector<std::uint8_t> data;
    while (established && !ended && sent < limit) {
      data.resize(std::min<std::size_t>(1400, limit - sent));
      if (snd_nxt - peer_una + data.size() > peer_wnd) break;
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = byte_at(sent + i);
      r.push_back(tcp_packet(local, remote, snd_nxt, rcv_nxt, kAck, data));
      snd_nxt += static_cast<std::uint32_t>(data.size());
      sent += data.size();
      sent_at = std::chrono::steady_clock::now();
    }
    if (established && !ended && sent == limit) r.push_back(fin());
    return r;
  }
};

// The guest uploads until everything on the way is full and then ends its side while part of the upload
// still waits in the engine; the connection then closes on the guest's side, in order or with its reset,
// before the engine has passed that part on. What the guest sent and had acknowledged reaches the far end
// whole, with the guest's end after it; what a reset cut reaches it with a reset, never as an orderly end.
// A connection that is over holds its port no longer, even while its upload is still passed on: the
// guest's next connection from that port replaces it at once, in TIME-WAIT too, and runs beside the
// drain. At the engine's limit such a connection in TIME-WAIT keeps its place until its upload is through.
TEST(StackPoll, AnUploadStillWaitingWhenTheGuestsConnectionClosesIsPassedOnWholeOrReset) {
  enum class Then {
    kFarEndEnds,             // the far end ends: the guest's last ACK closes the connection (LAST-ACK)
    kGuestResets,            // the guest resets after its end
    kFarEndEndsGuestResets,  // the far end ends, and the guest resets rather than acknowledge that end
    // The far end had ended first, so the guest's end leaves the connection in TIME-WAIT; then:
    kTimeWaitEnds,        // TIME-WAIT runs out
    kGuestConnectsAgain,  // the guest connects again from the same port and uploads on the new connection
    kTableFull,           // connections from other ports fill the table, and more come
  };
  struct Case {
    const char* name;
    Then then;
    bool far_end_first = false;  // the far end ends at once, before the guest's upload fills the way
  };
  // Under Wine an end read from the far end while the engine's write to it waits goes on only once that
  // write is done (only then can a poll tell whether it stood for a reset): the far end's end cannot
  // reach the guest while the upload waits, as the cases kept from Wine need. One that ends before the
  // upload fills the way goes on at once there too.
  const Case cases[] = {
    {"the guest ends, then resets", Then::kGuestResets},
    {"the far end ends at once, then the guest, who connects again from its port", Then::kGuestConnectsAgain, true},
#if !defined(_WIN32)
    {"the guest ends, then the far end", Then::kFarEndEnds},
    {"the guest ends, then the far end, and the guest resets", Then::kFarEndEndsGuestResets},
    {"the far end ends, then the guest, and TIME-WAIT runs out", Then::kTimeWaitEnds},
    {"the far end ends, then the guest, who connects again from its port", Then::kGuestConnectsAgain},
    {"the far end ends, then the guest, and the table fills up", Then::kTableFull},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> end_now = false, read_now = false, read_done = false;
    std::atomic<std::size_t> got = 0;
    std::atomic<bool> exact = true;
    std::error_code read_end;
    // The guest's next connection from the same port: its far end reads to the end, then closes.
    std::atomic<int> connections = 0;
    std::atomic<std::size_t> got_again = 0;
    std::atomic<bool> again_done = false;
    std::error_code again_end;
    ScriptedProxy proxy(
        [&](asio::ip::tcp::socket& s) -> async::awaitable<void> {
          std::vector<std::uint8_t> b(64 * 1024);
          if (connections++ > 0) {
            for (;;) {
              auto [ec, n] = co_await s.async_read_some(asio::buffer(b), async::kUse);
              got_again += n;
              if (ec) {
                again_end = ec;
                break;
              }
            }
            s.close();
            again_done = true;
            co_return;
          }
          while (!end_now && !read_now) co_await async::sleep(2ms);
          if (end_now) s.shutdown(asio::socket_base::shutdown_send);
          while (!read_now) co_await async::sleep(2ms);
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(b), async::kUse);
            for (std::size_t i = 0; i < n; ++i) exact = exact && b[i] == UploadingGuest::byte_at(got + i);
            got += n;
            if (ec) {
              read_end = ec;
              break;
            }
          }
          read_done = true;
        },
        8192);
    netstack::EngineConfig config;
    config.socks_proxy = proxy.endpoint();
    config.tcp.time_wait = c.then == Then::kTimeWaitEnds ? 200ms : 60s;
    Fixture f(config);
    UploadingGuest g, again;
    UploadingGuest* driven = &g;  // the guest's connection on its port
    const FlowKey key{netstack::to_socket_addr(g.local), netstack::to_socket_addr(g.remote)};
    // The first answer to a SYN from another port.
    auto answer_to_syn = [&](std::uint16_t port) -> std::uint8_t {
      f.stack->intake(tcp_packet(ep("198.18.0.1", port), g.remote, 1000, 0, kSyn));
      f.stack->poll();
      for (auto& s : f.take_segments()) {
        if (s.port == port) return s.flags;
      }
      return 0;
    };
    end_now = c.far_end_first;
    f.stack->intake(g.syn());
    ASSERT_TRUE(drive(f, g, 20s, [&] { return g.stalled(); }));
    if (c.then == Then::kTimeWaitEnds || c.then == Then::kGuestConnectsAgain || c.then == Then::kTableFull) {
      end_now = true;
      ASSERT_TRUE(drive(f, g, 2s, [&] { return g.fin_received; }));
      f.stack->intake(g.fin());
    }
    if (c.then == Then::kTimeWaitEnds) {
      drive(f, g, 600ms, [] { return false; });  // TIME-WAIT runs out
      // The guest may use its port again at once: the old connection no longer holds it.
      f.stack->intake(tcp_packet(g.local, g.remote, 5000, 0, kSyn));
      f.stack->poll();
      auto answer = f.take_segments();
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_EQ(answer[0].flags, kSyn | kAck);
      f.stack->intake(tcp_packet(g.local, g.remote, 5001, 0, kRst));
    } else if (c.then == Then::kGuestConnectsAgain || c.then == Then::kTableFull) {
      ASSERT_TRUE(drive(f, g, 2s, [&] {
        const auto* s = f.stack->socket_of(key);
        return s && s->state() == tcpip::TcpState::kTimeWait;
      }));
      if (c.then == Then::kGuestConnectsAgain) {
        again.limit = 64 * 1024;
        f.stack->intake(again.syn());
        driven = &again;
        ASSERT_TRUE(drive(f, again, 5s, [&] { return again.ended; })) << "no new connection";
      } else {
        for (std::uint16_t port = 10000; f.stack->pending_count() + f.stack->session_count() < kMaxTcpSessions;)
          f.stack->intake(tcp_packet(ep("198.18.0.1", port++), g.remote, 1000, 0, kSyn));
        f.stack->poll();
        EXPECT_TRUE(answer_to_syn(7301) & kRst) << "a connection whose upload drains made room";
      }
    } else {
      f.stack->intake(g.fin());
      drive(f, g, 100ms, [] { return false; });
      if (c.then == Then::kFarEndEnds) {
        end_now = true;
        ASSERT_TRUE(drive(f, g, 2s, [&] { return g.fin_received; }));
        drive(f, g, 100ms, [] { return false; });  // the guest's ACK of it closes the connection
      } else {
        if (c.then == Then::kFarEndEndsGuestResets) {
          g.answers = false;
          end_now = true;
          drive(f, g, 300ms, [] { return false; });  // the engine's FIN goes out
        }
        f.stack->intake(g.rst());
        drive(f, g, 100ms, [] { return false; });
      }
    }
    read_now = true;
    ASSERT_TRUE(drive(f, *driven, 10s, [&] { return read_done.load(); }))
        << got << " of " << g.sent << ", sessions " << f.stack->session_count();
    EXPECT_TRUE(exact);
    if (c.then == Then::kGuestResets || c.then == Then::kFarEndEndsGuestResets) {
      EXPECT_LT(got, g.sent);
#if !defined(_WIN32)  // Wine ends a stream whose blocked send was cancelled with a FIN, even at linger 0
      EXPECT_NE(read_end, asio::error::eof) << got << " of " << g.sent << " bytes";
#endif
    } else {
      EXPECT_EQ(got, g.sent);
      EXPECT_EQ(read_end, asio::error::eof) << read_end.message();
    }
    if (c.then == Then::kGuestConnectsAgain) {
      EXPECT_TRUE(drive(f, again, 5s, [&] { return again_done.load(); }));
      EXPECT_EQ(got_again, again.sent);
      EXPECT_EQ(again_end, asio::error::eof) << again_end.message();
      EXPECT_TRUE(drive(f, again, 2s, [&] { return again.fin_received; }));
    }
    if (c.then == Then::kTableFull) {
      // Its upload through, the connection in TIME-WAIT is one more that may go.
      EXPECT_EQ(answer_to_syn(7302), kSyn | kAck);
    } else {
      EXPECT_TRUE(drive(f, *driven, 2s, [&] { return f.stack->session_count() == 0; }));
    }
  }
}

}  // namespace
}  // namespace qv::stack
