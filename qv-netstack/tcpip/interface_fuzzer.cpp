// Feeds arbitrary packets, and sequences of well-formed segments built from the input, to an
// interface with listening sockets. Invariants: no crash, no reset answered with a reset, socket
// buffers never beyond their capacity, every packet sent is well formed and fits the MTU.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qv-netstack/tcpip/interface.h"
#include "testing/support/fuzz_input.h"

namespace {

using namespace qv::tcpip;

// A device that returns only the newest queued packet and drops the rest; each test step queues
// exactly one. cur keeps the returned bytes alive until the next call, as Device requires.
class Dev : public Device {
 public:
  std::optional<std::span<const std::uint8_t>> receive() override {
    if (in.empty()) return std::nullopt;
    cur = std::move(in.back());
    in.clear();
    return std::span<const std::uint8_t>(cur);
  }
  void transmit(std::span<const std::uint8_t> p) override { out.emplace_back(p.begin(), p.end()); }
  std::vector<std::vector<std::uint8_t>> in, out;
  std::vector<std::uint8_t> cur;
};

// Aborts rather than asserts, so a broken invariant is reported whatever the build settings.
void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kMtu = 1500;

// Listeners with small buffers and a 500 ms TIME-WAIT, so time steps of up to four seconds see
// connections close and slots freed. Nagle is on only for port 443, so both send paths run. A
// failed listen is ignored.
TcpSocket listener(std::uint16_t port, const IpAddress& addr) {
  TcpConfig cfg;
  cfg.time_wait = std::chrono::milliseconds(500);
  TcpSocket s(SocketBuffer(std::vector<std::uint8_t>(3000)), SocketBuffer(std::vector<std::uint8_t>(2000)), cfg);
  s.set_timeout(std::chrono::seconds(3));
  s.set_nagle_enabled(port == 443);
  (void)s.listen({addr, port});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::testing::FuzzInput in(data, size);
  Interface iface(InterfaceConfig{kMtu, 7});
  iface.set_addresses({{IpAddress::v4(192, 0, 2, 1), 32}, {*IpAddress::parse("2001:db8::1"), 128}});
  iface.add_default_route(IpAddress::v4(192, 0, 2, 1));
  iface.add_default_route(*IpAddress::parse("2001:db8::1"));
  iface.set_any_ip(true);
  SocketSet sockets;
  const IpAddress stack4 = IpAddress::v4(198, 19, 0, 1), stack6 = *IpAddress::parse("fd00::2");
  const IpAddress peer4 = IpAddress::v4(198, 18, 0, 1), peer6 = *IpAddress::parse("fd00::1");
  std::vector<SocketHandle> handles = {sockets.add(listener(80, stack4)), sockets.add(listener(443, IpAddress{})),
                                       sockets.add(listener(80, stack6))};
  Dev dev;
  Instant now = Instant::from_millis(1);
  Seq last_seq, last_ack;  // of the latest segment the stack sent, to aim inside its windows

  // Checks every packet the poll sent for size, for parsing and for no reset answering a reset,
  // and records the sequence end and ACK of the last one. The buffer check uses the non-const
  // for_each, which marks every socket, so the next poll dispatches all of them.
  auto poll_checked = [&](bool input_was_rst) {
    dev.out.clear();
    iface.poll(now, dev, sockets);
    for (const auto& p : dev.out) {
      check(p.size() <= kMtu);
      auto ip = parse_ip(p);
      check(ip.has_value());
      auto seg = parse_tcp(*ip);
      check(seg.has_value());
      check(!(input_was_rst && seg->header.has(tcp_flags::kRst)));
      last_seq = seg->header.seq + seg->seq_len();
      last_ack = seg->header.ack;
    }
    sockets.for_each([&](SocketHandle, TcpSocket& s) {
      check(s.recv_queue() <= s.recv_capacity());
      check(s.send_queue() <= s.send_capacity());
    });
  };

  while (!in.empty()) {
    std::uint8_t op = in.u8();
    switch (op % 6) {
      case 0: {  // a raw packet
        auto p = in.bytes(in.u16() % 2048);
        // Polling before the packet is queued keeps output from earlier steps out of this packet's
        // reset check.
        poll_checked(false);
        dev.in.emplace_back(p.begin(), p.end());
        bool rst = false;
        if (auto ip = parse_ip(p); ip && ip->protocol == ip_proto::kTcp && ip->payload.size() >= 20) {
          // Byte 13 of the TCP header holds the flags.
          rst = (ip->payload[13] & tcp_flags::kRst) != 0;
        }
        poll_checked(rst);
        break;
      }
      case 1:
      case 2: {  // a well-formed segment aimed near the stack's sequence numbers
        bool v6 = op & 0x80;
        TcpHeader h;
        h.src_port = static_cast<std::uint16_t>(40000 + (in.u8() % 3));
        h.dst_port = (op & 0x40) ? 443 : 80;
        std::uint8_t mode = in.u8();
        // Without the mode bit, seq lands within a signed 16-bit offset of the stack's last ACK; a
        // u16 of 0xFFFF gives last_ack - 1.
        h.seq = (mode & 1) ? Seq(in.u32()) : last_ack + static_cast<std::int16_t>(in.u16());
        h.ack = (mode & 2) ? Seq(in.u32()) : last_seq + static_cast<std::int8_t>(in.u8());
        h.flags = in.u8() & 0x3f;
        h.window = in.u16();
        if (mode & 4) h.mss = in.u16();
        if (mode & 8) h.window_scale = in.u8();
        h.sack_permitted = mode & 16;
        if (mode & 32) {
          // Up to four blocks, both edges within 5000 below last_seq, so a block's left edge may
          // lie past its right.
          h.sack_count = in.u8() % 5;
          for (std::size_t k = 0; k < h.sack_count; ++k) {
            h.sack[k] = {last_seq - (in.u16() % 5000), last_seq - (in.u16() % 5000)};
          }
        }
        std::vector<std::uint8_t> payload(in.u16() % 1400, 0x5a);
        std::vector<std::uint8_t> pkt(kMtu + 100);
        pkt.resize(write_tcp_packet(pkt, v6 ? peer6 : peer4, v6 ? stack6 : stack4, h, payload, {}, 64));
        poll_checked(false);
        dev.in.push_back(std::move(pkt));
        poll_checked(h.has(tcp_flags::kRst));
        break;
      }
      case 3:  // time passes
        now = now + std::chrono::milliseconds(in.u16() % 4000);
        poll_checked(false);
        break;
      case 4: {  // the application acts on one socket
        std::uint8_t which = in.u8();
        // The low bits of which pick the socket, bits 4 and 5 the action.
        SocketHandle h = handles[which % handles.size()];
        if (TcpSocket* s = sockets.find(h)) {
          std::vector<std::uint8_t> buf(in.u16() % 4000);
          switch ((which >> 4) % 4) {
            case 0:
              (void)s->recv(buf);
              break;
            case 1:
              (void)s->send(buf);
              break;
            case 2:
              s->close();
              break;
            case 3:
              s->abort();
              break;
          }
        }
        poll_checked(false);
        break;
      }
      case 5:  // sockets that finished make room for new listeners
        for (auto& h : handles) {
          TcpSocket* s = sockets.find(h);
          // The removed slot is refilled by the next add, which takes the last freed index; this
          // step does not poll.
          if (!s || (s->state() == TcpState::kClosed && !s->remote_endpoint())) {
            sockets.remove(h);
            h = sockets.add(listener(80, stack4));
          }
        }
        break;
    }
  }
  return 0;
}
