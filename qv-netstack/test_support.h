// For the engine's tests: a minimal guest on the far end of a packet device, standing in for the
// operating system behind the virtual adapter (TCP clients that open, send in order, acknowledge
// everything at once and close or reset; UDP datagrams both ways; nothing is lost in memory, so it never
// retransmits); small local servers; and a rig that runs the engine between a guest and the SOCKS5
// stand-in.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/log.h"
#include "qv-netstack/device.h"
#include "qv-netstack/engine.h"
#include "qv-netstack/flow.h"
#include "qv-netstack/tcpip/wire.h"
#include "testing/tun/socks_standin.h"

namespace qv::testing {

using device::Packet;
using netstack::SocketAddr;
using tcpip::Endpoint;
using tcpip::IpAddress;

inline Endpoint ep(const std::string& ip, std::uint16_t port) { return {*IpAddress::parse(ip), port}; }

// Builds a UDP packet (checksum computed unless `checksum` is given).
inline Packet udp_packet(const Endpoint& src, const Endpoint& dst, std::span<const std::uint8_t> payload,
                         std::optional<std::uint16_t> checksum = std::nullopt) {
  std::size_t hl = tcpip::ip_header_len(src.addr.version);
  Packet p(hl + 8 + payload.size());
  tcpip::write_ip_header(p.data(), src.addr, dst.addr, tcpip::ip_proto::kUdp, 8 + payload.size(), 64);
  std::uint8_t* u = p.data() + hl;
  tcpip::store16(u, src.port);
  tcpip::store16(u + 2, dst.port);
  tcpip::store16(u + 4, static_cast<std::uint16_t>(8 + payload.size()));
  tcpip::store16(u + 6, 0);
  std::copy(payload.begin(), payload.end(), u + 8);
  if (checksum) {
    tcpip::store16(u + 6, *checksum);
  } else {
    tcpip::Checksum c;
    c.add_pseudo_header(src.addr, dst.addr, tcpip::ip_proto::kUdp, static_cast<std::uint32_t>(8 + payload.size()));
    c.add({u, 8 + payload.size()});
    std::uint16_t v = c.finish();
    tcpip::store16(u + 6, v == 0 ? 0xffff : v);
  }
  return p;
}

inline Packet tcp_packet(const Endpoint& src, const Endpoint& dst, std::uint32_t seq, std::uint32_t ack,
                         std::uint8_t flags, std::span<const std::uint8_t> payload = {}, std::uint16_t window = 65535,
                         std::optional<std::uint16_t> mss = std::nullopt) {
  tcpip::TcpHeader h;
  h.src_port = src.port;
  h.dst_port = dst.port;
  h.seq = tcpip::Seq(seq);
  h.ack = tcpip::Seq(ack);
  h.flags = flags;
  h.window = window;
  h.mss = mss;
  Packet p(100 + payload.size());
  p.resize(tcpip::write_tcp_packet(p, src.addr, dst.addr, h, payload, {}, 64));
  return p;
}

class Guest {
 public:
  struct Datagram {
    Endpoint from;
    Endpoint to;
    std::vector<std::uint8_t> payload;
    std::uint8_t hop_limit;
    bool dont_fragment;
    std::uint16_t checksum;
  };

  struct Conn {
    Endpoint local, remote;
    std::uint32_t iss = 0, snd_nxt = 0, rcv_nxt = 0;
    std::uint32_t snd_una = 0, snd_wnd = 0;  // from the engine's latest ACK (its window is never scaled here)
    bool established = false, fin_received = false, reset = false, fin_sent = false;
    bool taking = true;  // false: the guest takes no data and offers a shut window (a program that does not read)
    std::vector<std::uint8_t> received;
    std::size_t resets_seen = 0;
    // ACKs sent in TIME-WAIT for segments the engine repeated, not yet answered by a reset.
    std::size_t late_acks = 0;
    // Both FINs exchanged and ours acknowledged: the connection is over on the guest's side.
    bool time_wait() const { return fin_sent && fin_received && snd_una == snd_nxt; }
  };

  // Takes the device end; reads and writes on `ex` until destroyed.
  Guest(device::PacketDevice end, async::Executor ex) : st_(std::make_shared<State>()) {
    auto [rd, wr] = device::PacketDevice::split(std::move(end));
    auto [tx, rx] = async::channel<Packet>(4096);
    st_->out = std::move(tx);
    reader_ = async::AbortOnDrop<void>(async::spawn(ex, read_loop(st_, std::move(rd))));
    writer_ = async::AbortOnDrop<void>(async::spawn(ex, write_loop(std::move(rx), std::move(wr))));
  }

  void send_raw(Packet p) { st_->send(std::move(p)); }

  // Opens a connection (SYN with MSS 1460); the handshake completes in the background.
  std::shared_ptr<Conn> connect(const Endpoint& local, const Endpoint& remote, std::uint32_t iss = 1000) {
    auto c = std::make_shared<Conn>();
    c->local = local, c->remote = remote, c->iss = iss, c->snd_nxt = iss + 1;
    {
      std::lock_guard lk(st_->mu);
      st_->conns[key(local, remote)] = c;
    }
    st_->send(tcp_packet(local, remote, iss, 0, tcpip::tcp_flags::kSyn, {}, 65535, 1460));
    return c;
  }
  // Sends in segments of at most 1400 bytes (after the handshake).
  void send(const std::shared_ptr<Conn>& c, std::span<const std::uint8_t> data) {
    std::lock_guard lk(st_->mu);
    while (!data.empty()) {
      auto n = std::min<std::size_t>(1400, data.size());
      st_->send(tcp_packet(c->local, c->remote, c->snd_nxt, c->rcv_nxt, tcpip::tcp_flags::kAck | tcpip::tcp_flags::kPsh,
                           data.first(n)));
      c->snd_nxt += static_cast<std::uint32_t>(n);
      data = data.subspan(n);
    }
  }
  void close(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(st_->mu);
    st_->send(tcp_packet(c->local, c->remote, c->snd_nxt, c->rcv_nxt, tcpip::tcp_flags::kFin | tcpip::tcp_flags::kAck));
    c->snd_nxt += 1;
    c->fin_sent = true;
  }
  void reset(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(st_->mu);
    st_->send(tcp_packet(c->local, c->remote, c->snd_nxt, c->rcv_nxt, tcpip::tcp_flags::kRst | tcpip::tcp_flags::kAck));
  }

  // From now on the guest takes no data on `c` and answers it with a shut window.
  void stop_taking(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(st_->mu);
    c->taking = false;
  }

  // A consistent copy of a connection's state.
  Conn view(const std::shared_ptr<Conn>& c) const {
    std::lock_guard lk(st_->mu);
    return *c;
  }
  std::vector<Datagram> datagrams() const {
    std::lock_guard lk(st_->mu);
    return {st_->datagrams.begin(), st_->datagrams.end()};
  }
  // Every TCP segment with RST that reached the guest, for connections it knows or not.
  std::size_t resets() const {
    std::lock_guard lk(st_->mu);
    return st_->resets;
  }
  std::size_t packets_received() const {
    std::lock_guard lk(st_->mu);
    return st_->packets;
  }

  // Waits (polling) until `pred` holds or `limit` passes; true when it held.
  template <class Pred>
  static async::awaitable<bool> until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) co_return false;
      co_await async::sleep(std::chrono::milliseconds(2));
    }
    co_return true;
  }

 private:
  static std::string key(const Endpoint& l, const Endpoint& r) { return l.to_string() + ">" + r.to_string(); }

  struct State {
    mutable std::mutex mu;
    async::Sender<Packet> out;
    std::map<std::string, std::shared_ptr<Conn>> conns;
    std::deque<Datagram> datagrams;
    std::size_t resets = 0;
    std::size_t packets = 0;
    void send(Packet p) { out.try_send(std::move(p)); }

    void on_packet(std::span<const std::uint8_t> bytes) {
      auto ip = tcpip::parse_ip(bytes);
      std::lock_guard lk(mu);
      ++packets;
      if (!ip) return;
      if (ip->protocol == tcpip::ip_proto::kUdp && ip->payload.size() >= 8) {
        const std::uint8_t* u = ip->payload.data();
        Datagram d{{ip->src, tcpip::load16(u)},
                   {ip->dst, tcpip::load16(u + 2)},
                   {u + 8, u + ip->payload.size()},
                   ip->src.is_v4() ? bytes[8] : bytes[7],
                   ip->src.is_v4() && (bytes[6] & 0x40) != 0,
                   tcpip::load16(u + 6)};
        datagrams.push_back(std::move(d));
        return;
      }
      auto seg = tcpip::parse_tcp(*ip);
      if (!seg) return;
      const auto& h = seg->header;
      if (h.has(tcpip::tcp_flags::kRst)) ++resets;
      auto it = conns.find(key({ip->dst, h.dst_port}, {ip->src, h.src_port}));
      if (it == conns.end()) return;
      Conn& c = *it->second;
      using namespace tcpip::tcp_flags;
      if (h.has(kRst)) {
        // The engine may repeat its last segment (a tail-loss probe) just before our final ACK reaches it,
        // and then forget the connection; our ACK of the repeat gets a reset, as from any peer without the
        // connection. That ends nothing. Every other reset counts.
        if (c.time_wait() && c.late_acks > 0) {
          --c.late_acks;
          return;
        }
        c.reset = true;
        ++c.resets_seen;
        return;
      }
      if (h.has(kAck)) c.snd_una = h.ack.value(), c.snd_wnd = h.window;
      if (h.has(kSyn) && h.has(kAck) && !c.established) {
        c.rcv_nxt = h.seq.value() + 1;
        c.established = true;
        send(tcp_packet(c.local, c.remote, c.snd_nxt, c.rcv_nxt, kAck));
        return;
      }
      if (!c.taking) {
        if (!seg->payload.empty() || h.has(kFin))
          send(tcp_packet(c.local, c.remote, c.snd_nxt, c.rcv_nxt, kAck, {}, 0));
        return;
      }
      bool late = c.time_wait();
      bool ack_needed = false;
      if (!seg->payload.empty() && h.seq.value() == c.rcv_nxt) {
        c.received.insert(c.received.end(), seg->payload.begin(), seg->payload.end());
        c.rcv_nxt += static_cast<std::uint32_t>(seg->payload.size());
        ack_needed = true;
      } else if (!seg->payload.empty()) {
        ack_needed = true;  // out of order or a repeat: tell where we stand
      }
      if (h.has(kFin) && h.seq.value() + seg->payload.size() == c.rcv_nxt && !c.fin_received) {
        c.rcv_nxt += 1;
        c.fin_received = true;
        ack_needed = true;
      }
      if (ack_needed) {
        c.late_acks += late;
        send(tcp_packet(c.local, c.remote, c.snd_nxt, c.rcv_nxt, kAck));
      }
    }
  };

  static async::awaitable<void> read_loop(std::shared_ptr<State> st, device::ReadHalf rd) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto n = co_await rd.read(buf);
      if (!n || *n == 0) co_return;
      st->on_packet({buf.data(), *n});
    }
  }
  static async::awaitable<void> write_loop(async::Receiver<Packet> rx, device::WriteHalf wr) {
    for (;;) {
      auto p = co_await rx.recv();
      if (!p) co_return;
      auto w = co_await wr.write(*p);
      if (!w) co_return;
    }
  }

  std::shared_ptr<State> st_;
  async::AbortOnDrop<void> reader_;
  async::AbortOnDrop<void> writer_;
};

// A TCP server on 127.0.0.1:0 that runs `behaviour` for each accepted connection and records what it
// received and how its read side ended; tests read the records while the connections run.
class LocalServer {
 public:
  // What one connection received so far: the bytes, and "eof", "reset" or an error's text once the read
  // side ended.
  struct Snapshot {
    std::vector<std::uint8_t> received;
    std::string end;
  };
  class Record {
   public:
    void append(std::span<const std::uint8_t> d) {
      std::lock_guard lk(mu_);
      s_.received.insert(s_.received.end(), d.begin(), d.end());
    }
    void finish(const std::error_code& ec) {
      std::lock_guard lk(mu_);
      s_.end = ec == asio::error::eof ? "eof" : ec == asio::error::connection_reset ? "reset" : ec.message();
    }
    Snapshot snapshot() const {
      std::lock_guard lk(mu_);
      return s_;
    }

   private:
    mutable std::mutex mu_;
    Snapshot s_;
  };
  using Behaviour = std::function<async::awaitable<void>(asio::ip::tcp::socket&, Record&)>;

  LocalServer(async::Executor ex, Behaviour b) : st_(std::make_shared<State>()), acceptor_(ex) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    task_ = async::AbortOnDrop<void>(async::spawn(ex, accept_loop(st_, std::move(acceptor_), std::move(b))));
  }
  std::uint16_t port() const { return port_; }
  std::size_t count() const {
    std::lock_guard lk(st_->mu);
    return st_->records.size();
  }
  // Connection i (in order of acceptance); empty when it has not come yet.
  Snapshot record(std::size_t i = 0) const {
    std::lock_guard lk(st_->mu);
    return i < st_->records.size() ? st_->records[i]->snapshot() : Snapshot{};
  }

  // Reads until the stream ends.
  static async::awaitable<void> read_to_end(asio::ip::tcp::socket& s, Record& r) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        r.finish(ec);
        co_return;
      }
      r.append({buf.data(), n});
    }
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::shared_ptr<Record>> records;
  };
  static async::awaitable<void> serve(asio::ip::tcp::socket sock, std::shared_ptr<Record> r, Behaviour beh) {
    co_await beh(sock, *r);
  }
  static async::awaitable<void> accept_loop(std::shared_ptr<State> st, asio::ip::tcp::acceptor acc, Behaviour b) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto rec = std::make_shared<Record>();
      {
        std::lock_guard lk(st->mu);
        st->records.push_back(rec);
      }
      async::spawn(ex, serve(std::move(s), rec, b));
    }
  }
  std::shared_ptr<State> st_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  async::AbortOnDrop<void> task_;
};

// A UDP server on 127.0.0.1:0 that sends every datagram back to its sender.
class UdpEcho {
 public:
  explicit UdpEcho(async::Executor ex, bool silent = false)
      : sock_(
            std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    port_ = sock_->local_endpoint().port();
    task_ = async::AbortOnDrop<void>(
        async::spawn(ex, [](std::shared_ptr<asio::ip::udp::socket> s, bool quiet) -> async::awaitable<void> {
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (!quiet) {
              co_await s->async_send_to(asio::buffer(buf.data(), n), from,
                                        asio::experimental::as_tuple(asio::use_awaitable));
            }
          }
        }(sock_, silent)));
  }
  std::uint16_t port() const { return port_; }

 private:
  std::shared_ptr<asio::ip::udp::socket> sock_;
  std::uint16_t port_;
  async::AbortOnDrop<void> task_;
};

// How many captured records carry this message.
inline std::size_t count_records(const log::Capture& cap, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : cap.records()) n += r.message == message;
  return n;
}

// The engine on a device pair, the guest on the other end, and the SOCKS5 stand-in as its proxy. The
// stand-in sends a target whose port is in `ports` to that port on 127.0.0.1 and refuses the rest.
struct EngineRig {
  netstack::EngineConfig config;
  std::map<std::uint16_t, std::uint16_t> ports;
  tun::StandinConfig standin_config;
  std::unique_ptr<tun::SocksStandin> standin;
  std::optional<Guest> guest;
  async::JoinHandle<qv::expected<void, IoError>> engine;

  async::awaitable<void> start() {
    auto ex = co_await asio::this_coro::executor;
    standin_config.map = tun::loopback_ports(ports);
    standin = std::move(*tun::SocksStandin::start(ex, standin_config));
    config.socks_proxy = standin->endpoint();
    auto [ours, theirs] = device::pair(1024);
    engine = async::spawn(ex, netstack::run(std::move(ours), config));
    guest.emplace(std::move(theirs), ex);
  }
  async::awaitable<qv::expected<void, IoError>> stop() {
    config.shutdown.cancel();
    auto r = co_await engine.join();
    if (!r) co_return qv::unexpected(IoError(IoErrorKind::Other, r.error().text()));
    co_return *r;
  }
};

}  // namespace qv::testing
