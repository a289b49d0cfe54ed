/*
 * Routes each incoming IP packet to a TCP socket and decides which sockets get to send. SocketSet
 * keeps sockets in slots reused through a free list, each with a generation so stale handles stop
 * resolving and a due_ time. It also keeps an index from endpoint pairs to handles, checked on
 * every use. Interface::poll first drains the device through process_packet, which marks the
 * receiving socket, then dispatches every slot whose due time has passed and stores that socket's
 * next poll_at. poll_delay reads the same due_ times to tell the caller when to poll again.
 */
#include "qv-netstack/tcpip/interface.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qv::tcpip {

using namespace tcp_flags;

SocketHandle SocketSet::add(TcpSocket socket) {
  std::uint32_t i;
  // Freed indexes are reused last-freed first; remove has already bumped their generation.
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    i = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
    due_.push_back(kIdle);
  }
  slots_[i].socket.emplace(std::move(socket));
  // A new socket is dispatched by the next poll whatever its timers say.
  due_[i] = kTouched;
  return {i, slots_[i].generation};
}

TcpSocket* SocketSet::find(SocketHandle h) {
  if (h.index >= slots_.size() || slots_[h.index].generation != h.generation || !slots_[h.index].socket) {
    return nullptr;
  }
  due_[h.index] = kTouched;
  return &*slots_[h.index].socket;
}

const TcpSocket* SocketSet::find(SocketHandle h) const {
  if (h.index >= slots_.size() || slots_[h.index].generation != h.generation || !slots_[h.index].socket) {
    return nullptr;
  }
  return &*slots_[h.index].socket;
}

std::optional<TcpSocket> SocketSet::remove(SocketHandle h) {
  // The non-const find marks the slot, but the slot is set back to kIdle below.
  if (!find(h)) return std::nullopt;
  Slot& s = slots_[h.index];
  std::optional<TcpSocket> out(std::move(s.socket));
  s.socket.reset();
  // Bumping the generation makes every handle given out for this socket fail in find from now on.
  ++s.generation;
  due_[h.index] = kIdle;
  free_.push_back(h.index);
  return out;
}

std::size_t SocketSet::ConnectionHash::operator()(const ConnectionKey& k) const {
  // The ports and the last bytes of both addresses tell the guest's connections apart.
  std::uint64_t v = std::uint64_t{k.local.port} << 48 | std::uint64_t{k.remote.port} << 32;
  std::uint32_t a = 0, b = 0;
  // IPv4 uses the first four bytes, other addresses their last four; keys that share these and the
  // ports collide, but equality still compares whole endpoints.
  std::memcpy(&a, k.local.addr.bytes.data() + (k.local.addr.is_v4() ? 0 : 12), 4);
  std::memcpy(&b, k.remote.addr.bytes.data() + (k.remote.addr.is_v4() ? 0 : 12), 4);
  v ^= std::uint64_t{a} * 0x9E3779B97F4A7C15ULL ^ b;
  return static_cast<std::size_t>(v * 0xD6E8FEB86659FD93ULL ^ (v >> 29));
}

std::optional<SocketHandle> SocketSet::find_connection(const Endpoint& local, const Endpoint& remote) {
  ConnectionKey key{local, remote};
  if (auto it = connections_.find(key); it != connections_.end()) {
    const SocketHandle h = it->second;
    // The const find checks the handle without marking the socket for the next poll.
    const TcpSocket* s = std::as_const(*this).find(h);
    if (s && s->matches_connection(local, remote)) return h;
    connections_.erase(it);  // the socket went, or left this connection
  }
  // Fallback: the first socket in slot order that matches is indexed and returned.
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    const TcpSocket* s = socket_at(i);
    if (s && s->matches_connection(local, remote)) {
      SocketHandle h{i, slots_[i].generation};
      connections_.emplace(key, h);
      return h;
    }
  }
  return std::nullopt;
}

void SocketSet::index_connection(SocketHandle h, const Endpoint& local, const Endpoint& remote) {
  // Entries of sockets that went stay until their connection is looked up; keep them from piling up.
  if (connections_.size() > 2 * size() + 64) {
    std::erase_if(connections_, [&](const auto& e) {
      const TcpSocket* s = std::as_const(*this).find(e.second);
      return !s || !s->matches_connection(e.first.local, e.first.remote);
    });
  }
  connections_.insert_or_assign(ConnectionKey{local, remote}, h);
}

Interface::Interface(InterfaceConfig config) : config_(config) {
  // 1280 is the smallest MTU IPv6 allows.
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
    // The longest prefix wins; among equal prefixes the strict comparison keeps the earliest
    // route.
    if (r.destination.contains(dst) && (!best || r.destination.prefix_len > best->destination.prefix_len)) {
      best = &r;
    }
  }
  if (!best) return false;
  // Only the route's via address is compared, against the addresses of our entries, not their
  // prefixes.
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

  std::optional<SocketHandle> target = sockets.find_connection(local, remote);
  // Only a bare SYN may open a connection on a listener, and the first socket in slot order that
  // accepts it takes it.
  if (!target && h.has(kSyn) && !h.has(kAck) && !h.has(kRst)) {
    for (std::uint32_t i = 0; i < sockets.slots_.size() && !target; ++i) {
      const TcpSocket* s = sockets.socket_at(i);
      if (s && s->accepts_syn(local)) target = SocketHandle{i, sockets.slots_[i].generation};
    }
  }
  if (target) {
    TcpSocket& s = sockets.get(*target);  // marks it for this poll's dispatch
    bool changed = s.process(ctx, local, remote, *seg, reply);
    // A listener that took the SYN now matches this connection, so later segments reach it through
    // the index.
    if (s.matches_connection(local, remote)) sockets.index_connection(*target, local, remote);
    return changed;
  }

  // No socket: reset, but never answer a reset (RFC 9293 3.10.7.1).
  if (h.has(kRst)) return false;
  TcpHeader r;
  r.src_port = local.port;
  r.dst_port = remote.port;
  // Example: a segment without ACK, with seq 1000 and sequence length 5, gets RST|ACK with ack
  // 1005; one carrying ACK 7000 gets a bare RST with seq 7000.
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

bool Interface::poll(Instant now, Device& device, SocketSet& sockets, std::vector<SocketHandle>* polled) {
  TcpContext ctx{now, config_.mtu, config_.random_seed};
  bool changed = false;
  // Receiving first lets sockets that took a segment be dispatched in this same poll.
  while (auto packet = device.receive()) {
    changed |= process_packet(ctx, *packet, sockets, device);
  }
  auto out = [&](const Endpoint& l, const Endpoint& r, const TcpHeader& h, std::span<const std::uint8_t> p1,
                 std::span<const std::uint8_t> p2) { emit(device, l, r, h, p1, p2); };
  const std::int64_t now_us = now.micros();
  for (std::uint32_t i = 0; i < sockets.due_.size(); ++i) {
    // kTouched is the smallest int64, so touched slots always pass; kIdle slots never do.
    if (sockets.due_[i] > now_us) continue;
    TcpSocket* s = sockets.socket_at(i);
    if (!s) continue;
    changed |= s->dispatch(ctx, out);
    auto at = s->poll_at(ctx);
    // The new due time replaces the touched mark, so the socket is dispatched again only when
    // touched again or when its timer comes.
    sockets.due_[i] = at ? at->micros() : SocketSet::kIdle;
    if (polled) polled->push_back(SocketHandle{i, sockets.slots_[i].generation});
  }
  return changed;
}

std::optional<Duration> Interface::poll_delay(Instant now, const SocketSet& sockets) const {
  TcpContext ctx{now, config_.mtu, config_.random_seed};
  std::int64_t at = SocketSet::kIdle;
  for (std::uint32_t i = 0; i < sockets.due_.size(); ++i) {
    std::int64_t d = sockets.due_[i];
    if (d == SocketSet::kTouched) {
      // Touched since its last poll: what it has to do is what its timers say now.
      const auto& slot = sockets.slots_[i];
      auto t = slot.socket ? slot.socket->poll_at(ctx) : std::nullopt;
      d = t ? t->micros() : SocketSet::kIdle;
    }
    at = std::min(at, d);
  }
  if (at == SocketSet::kIdle) return std::nullopt;
  // A due time that has already passed gives zero rather than a negative wait.
  return at <= now.micros() ? Duration(0) : Instant::from_micros(at) - now;
}

}  // namespace qv::tcpip
