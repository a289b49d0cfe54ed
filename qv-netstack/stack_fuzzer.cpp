// Drives the stack with a script built from the input: raw packets, TCP segments aimed at the stack's
// own sequence numbers, UDP datagrams, time passing on the stack's clock, and runs of the session tasks,
// which reach a SOCKS5 stand-in on 127.0.0.1 (port 7 is an echo server, other ports are refused).
// Invariants: no crash, at most 512 TCP connections, and every packet the stack or a UDP session sends
// is well formed and fits the MTU.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "qv-netstack/stack.h"
#include "qv-netstack/test_support.h"
#include "testing/support/fuzz_input.h"
#include "testing/tun/socks_standin.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;
using tcpip::IpAddress;

void check(bool ok) {
  if (!ok) std::abort();
}

asio::awaitable<void> echo(asio::ip::tcp::socket s) {
  std::uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, w] =
        co_await asio::async_write(s, asio::buffer(buf, n), asio::experimental::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), echo(std::move(s)), asio::detached);
  }
}

// What stands behind the stack's SOCKS5 endpoint, kept for the whole run; everything runs on one
// io_context that the script steps by hand.
struct FarSide {
  asio::io_context ctx;
  asio::ip::tcp::acceptor echo_acceptor{ctx, {asio::ip::address_v4::loopback(), 0}};
  std::unique_ptr<qv::testing::UdpEcho> udp_echo = std::make_unique<qv::testing::UdpEcho>(ctx.get_executor());
  std::unique_ptr<tun::SocksStandin> standin;

  FarSide() {
    asio::co_spawn(ctx, accept_loop(echo_acceptor), asio::detached);
    tun::StandinConfig sc;
    std::uint16_t tcp_port = echo_acceptor.local_endpoint().port(), udp_port = udp_echo->port();
    sc.map = [tcp_port, udp_port](const tun::Endpoint& t) -> std::optional<tun::Endpoint> {
      if (t.port() == 7) return tun::Endpoint(asio::ip::address_v4::loopback(), tcp_port);
      if (t.port() == 53) return tun::Endpoint(asio::ip::address_v4::loopback(), udp_port);
      return std::nullopt;
    };
    standin = std::move(*tun::SocksStandin::start(ctx.get_executor(), sc));
  }
  // Runs what is ready until a few rounds in a row find nothing: loopback I/O is ready as soon as the
  // call that caused it returns, so no round needs to wait.
  void run() {
    for (int idle = 0, round = 0; idle < 3 && round < 1000; ++round) {
      ctx.restart();
      idle = ctx.poll() == 0 ? idle + 1 : 0;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FarSide& far = *new FarSide;
  auto channel = async::channel<device::Packet>(64);  // not a structured binding: lambdas use it
  auto& tx = channel.first;
  auto& udp_out = channel.second;
  async::CancellationToken token;
  netstack::EngineConfig config;
  config.mtu = 1280;
  config.socks_proxy = far.standin->endpoint();
  config.tcp_idle_timeout = 20s;
  config.udp_idle_timeout = 5s;
  config.tcp.time_wait = 2s;
  auto now = std::chrono::steady_clock::now();
  const IpAddress guest4 = IpAddress::v4(198, 18, 0, 1), guest6 = *IpAddress::parse("fd00::1");
  const IpAddress far4 = IpAddress::v4(203, 0, 113, 7), far6 = *IpAddress::parse("2001:db8:7::7");
  tcpip::Seq last_seq, last_ack;  // of the latest segment the stack sent, to aim inside its windows

  auto check_tx = [&](std::vector<device::Packet> packets) {
    for (const auto& p : packets) {
      check(p.size() <= config.mtu);
      auto ip = tcpip::parse_ip(p);
      check(ip.has_value());
      auto seg = tcpip::parse_tcp(*ip);
      check(seg.has_value());
      last_seq = seg->header.seq + seg->seq_len();
      last_ack = seg->header.ack;
    }
  };
  auto check_udp_out = [&] {
    while (auto p = udp_out.try_recv()) {
      check(p->size() <= config.mtu);
      auto ip = tcpip::parse_ip(*p);
      check(ip.has_value() && ip->protocol == tcpip::ip_proto::kUdp);
    }
  };
  {
    stack::Stack st(config, tx, token, far.ctx.get_executor(), {}, [&now] { return now; });
    auto poll = [&] {
      st.poll();
      check_tx(st.take_tx());
      check(st.pending_count() + st.session_count() <= stack::kMaxTcpSessions);
      check(st.udp_flow_count() <= stack::kMaxUdpFlows);
    };
    qv::testing::FuzzInput in(data, size);
    while (!in.empty()) {
      std::uint8_t op = in.u8();
      switch (op % 6) {
        case 0: {  // a raw packet
          auto p = in.bytes(in.u16() % 2048);
          st.intake(device::Packet(p.begin(), p.end()));
          poll();
          break;
        }
        case 1:
        case 2: {  // a well-formed TCP segment from one of a few guest ports, aimed near the stack's numbers
          bool v6 = op & 0x80;
          tcpip::TcpHeader h;
          h.src_port = static_cast<std::uint16_t>(40000 + (in.u8() % 4));
          h.dst_port = (op & 0x40) ? 7 : 80;
          std::uint8_t mode = in.u8();
          h.seq = (mode & 1) ? tcpip::Seq(in.u32()) : last_ack + static_cast<std::int16_t>(in.u16());
          h.ack = (mode & 2) ? tcpip::Seq(in.u32()) : last_seq + static_cast<std::int8_t>(in.u8());
          h.flags = in.u8() & 0x3f;
          h.window = in.u16();
          if (mode & 4) h.mss = in.u16();
          if (mode & 8) h.window_scale = in.u8();
          h.sack_permitted = mode & 16;
          std::vector<std::uint8_t> payload(in.u16() % 1200, 0x5a);
          device::Packet pkt(1400);
          pkt.resize(tcpip::write_tcp_packet(pkt, v6 ? guest6 : guest4, v6 ? far6 : far4, h, payload, {}, 64));
          st.intake(std::move(pkt));
          poll();
          break;
        }
        case 3: {  // a UDP datagram of one of many flows
          bool v6 = op & 0x80;
          std::uint16_t port = static_cast<std::uint16_t>(50000 + in.u8());
          std::uint16_t to = (op & 0x40) ? 53 : 5353;
          std::vector<std::uint8_t> payload(in.u8(), 0x33);
          st.intake(qv::testing::udp_packet({v6 ? guest6 : guest4, port}, {v6 ? far6 : far4, to}, payload));
          poll();
          break;
        }
        case 4:  // time passes on the stack's clock
          now += std::chrono::milliseconds(in.u16() % 4000);
          poll();
          break;
        case 5:  // the session tasks run
          far.run();
          check_udp_out();
          poll();
          break;
      }
    }
    st.abort_all();
    check_tx(st.take_tx());
    token.cancel();
  }
  // Let the sessions see the cancellation and close their streams before the next input.
  far.run();
  check_udp_out();
  return 0;
}
