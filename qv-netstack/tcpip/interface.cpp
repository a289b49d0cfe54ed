#include "qv-netstack/tcpip/interface.h"

#include <algorithm>

namespace qv::tcpip {

using namespace tcp_flags;

SocketHandle SocketSet::add(TcpSocket socket) {
  std::uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    i = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[i].socket.emplace(std::move(socket));
  return {i, slots_[i].generation};
}

TcpSocket* SocketSet::find(SocketHandle h) {
  if (h.index >= slots_.size() || slots_[h.index].generation != h.generation || !slots_[h.index].socket) {
    return nullptr;
  }
  return &*slots_[h.index].socket;
}

const TcpSocket* SocketSet::find(SocketHandle h) const { return const_cast<SocketSet*>(this)->find(h); }

std::optional<TcpSocket> SocketSet::remove(SocketHandle h) {
  if (!find(h)) return std::nullopt;
  Slot& s = slots_[h.index];
  std::optional<TcpSocket> out(std::move(s.socket));
  s.socket.reset();
  ++s.generation;
  free_.push_back(h.index);
  return out;
}

Interface::Interface(InterfaceConfig config) : config_(config) {
  config_.mtu = std::max<std::size_t>(config_.mtu, 1280);
}

void Interface::add_default_route(const IpAddress& via) {
  Cidr any;
  any.addr.version = via.version;
  any.prefix_len = 0;
  routes_.push_back({any, via});
}

bool Interface::accepts_destination(const IpAddress& dst) const {
  for (const Cidr& c : addresses_) {
    if (c.addr == dst) return true;
  }
  if (!any_ip_) return false;
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.destination.contains(dst) && (!best || r.destination.prefix_len > best->destination.prefix_len)) {
      best = &r;
    }
  }
  if (!best) return false;
  return std::any_of(addresses_.begin(), addresses_.end(), [&](const Cidr& c) { return c.addr == best->via; });
}

void Interface::emit(Device& device, const Endpoint& local, const Endpoint& remote, const TcpHeader& h,
                     std::span<const std::uint8_t> p1, std::span<const std::uint8_t> p2) {
  std::size_t need = ip_header_len(local.addr.version) + h.header_len() + p1.size() + p2.size();
  std::size_t n = write_tcp_packet(device.transmit_buffer(need), local.addr, remote.addr, h, p1, p2, 64);
  device.transmit_built(n);
}

bool Interface::process_packet(const TcpContext& ctx, std::span<const std::uint8_t> packet, SocketSet& sockets,
                               Device& device) {
  auto ip = parse_ip(packet);
  if (!ip || ip->protocol != ip_proto::kTcp || !accepts_destination(ip->dst)) return false;
  if (ip->src.is_unspecified()) return false;
  auto seg = parse_tcp(*ip);
  if (!seg) return false;
  const TcpHeader& h = seg->header;
  // Nothing listens on port 0, so a segment to it ends in a reset below; one from port 0 cannot be answered.
  if (h.src_port == 0) return false;
  Endpoint local{ip->dst, h.dst_port};
  Endpoint remote{ip->src, h.src_port};
  auto reply = [&](const Endpoint& l, const Endpoint& r, const TcpHeader& rh, std::span<const std::uint8_t> p1,
                   std::span<const std::uint8_t> p2) { emit(device, l, r, rh, p1, p2); };

  TcpSocket* target = nullptr;
  if (last_match_) {
    TcpSocket* s = sockets.find(*last_match_);
    if (s && s->matches_connection(local, remote)) target = s;
  }
  if (!target) {
    sockets.for_each([&](SocketHandle hd, TcpSocket& s) {
      if (!target && s.matches_connection(local, remote)) target = &s, last_match_ = hd;
    });
  }
  if (!target && h.has(kSyn) && !h.has(kAck) && !h.has(kRst)) {
    sockets.for_each([&](SocketHandle hd, TcpSocket& s) {
      if (!target && s.accepts_syn(local)) target = &s, last_match_ = hd;
    });
  }
  if (target) return target->process(ctx, local, remote, *seg, reply);

  // No socket: reset, but never answer a reset (RFC 9293 3.10.7.1).
  if (h.has(kRst)) return false;
  TcpHeader r;
  r.src_port = local.port;
  r.dst_port = remote.port;
  if (h.has(kAck)) {
    r.seq = h.ack;
    r.flags = kRst;
  } else {
    r.ack = h.seq + seg->seq_len();
    r.flags = kRst | kAck;
  }
  emit(device, local, remote, r, {}, {});
  return false;
}

bool Interface::poll(Instant now, Device& device, SocketSet& sockets) {
  TcpContext ctx{now, config_.mtu, config_.random_seed};
  bool changed = false;
  while (auto packet = device.receive()) {
    changed |= process_packet(ctx, *packet, sockets, device);
  }
  sockets.for_each([&](SocketHandle, TcpSocket& s) {
    changed |=
        s.dispatch(ctx, [&](const Endpoint& l, const Endpoint& r, const TcpHeader& h, std::span<const std::uint8_t> p1,
                            std::span<const std::uint8_t> p2) { emit(device, l, r, h, p1, p2); });
  });
  return changed;
}

std::optional<Duration> Interface::poll_delay(Instant now, const SocketSet& sockets) const {
  TcpContext ctx{now, config_.mtu, config_.random_seed};
  std::optional<Instant> at;
  sockets.for_each([&](SocketHandle, const TcpSocket& s) {
    auto t = s.poll_at(ctx);
    if (t && (!at || *t < *at)) at = t;
  });
  if (!at) return std::nullopt;
  return *at <= now ? Duration(0) : *at - now;
}

}  // namespace qv::tcpip
