#include "qv-netstack/stack.h"

#include <algorithm>
#include <random>
#include <utility>

#include "qv-base/log.h"
#include "qv-netstack/tcpip/siphash.h"
#include "qv-netstack/udp.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace qv::stack {

using tcpip::IpAddress;
using tcpip::load16;

namespace {

constexpr std::string_view kTarget = "qv_netstack::stack";

const IpAddress kOwnV4 = IpAddress::v4(192, 0, 2, 1);       // RFC 5737, documentation
const IpAddress kOwnV6 = *IpAddress::parse("2001:db8::1");  // RFC 3849, documentation

// Destinations the guest never reaches through the tunnel.
bool filtered_v4(const std::uint8_t* d) {
  if ((d[0] & 0xf0) == 224) return true;                                      // multicast
  if (d[0] == 255 && d[1] == 255 && d[2] == 255 && d[3] == 255) return true;  // limited broadcast
  if (d[0] == 127) return true;                                               // loopback
  if (d[0] == 169 && d[1] == 254) return true;                                // link-local
  return d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

bool filtered_v6(const std::uint8_t* d) {
  if (d[0] == 0xff) return true;                           // multicast
  if (d[0] == 0xfe && (d[1] & 0xc0) == 0x80) return true;  // link-local
  bool zero15 = std::all_of(d, d + 15, [](std::uint8_t b) { return b == 0; });
  return zero15 && (d[15] == 0 || d[15] == 1);  // :: and ::1
}

// Nanoseconds always fit in microseconds; only negative spans are cut.
std::int64_t to_micros(std::chrono::steady_clock::duration d) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// The session still owes its task part of what the guest sent and was told we received (bytes waiting in
// the socket, or the end marker behind them): dropping the session now would cut that upload short.
bool owes_upload(const tcp::TcpSession& session) {
  return session.to_session && !session.to_session->is_closed() && !session.spawn && !session.eof_sent;
}

}  // namespace

std::uint64_t random_seed() {
  static const std::pair<std::uint64_t, std::uint64_t> key = [] {
    std::random_device rd;
    auto word = [&rd] { return std::uint64_t{rd()} << 32 | rd(); };
    return std::pair{word(), word()};
  }();
#if defined(_WIN32)
  auto pid = static_cast<std::uint32_t>(_getpid());
#else
  auto pid = static_cast<std::uint32_t>(::getpid());
#endif
  std::uint8_t b[4];
  tcpip::store32(b, pid);
  return tcpip::siphash<1, 3>(key.first, key.second, b);
}

namespace {
// Buffers fetched from the pool at once when none are kept, and kept at most between polls.
constexpr std::size_t kSpareBatch = 32;
constexpr std::size_t kSparesKept = 64;
}  // namespace

std::optional<std::span<const std::uint8_t>> MemoryDevice::receive() {
  recycle(std::move(current_));
  current_ = {};
  if (rx_queue.empty()) return std::nullopt;
  current_ = std::move(rx_queue.front());
  rx_queue.pop_front();
  return std::span<const std::uint8_t>(current_);
}

void MemoryDevice::recycle(Packet&& packet) {
  if (!pool || !pool->useful(packet)) return;
  packet.clear();
  spares_.push_back(std::move(packet));
}

Packet MemoryDevice::take_buffer() {
  if (spares_.empty() && pool) pool->take_some(spares_, kSpareBatch);
  if (spares_.empty()) return pool ? pool->take() : Packet{};
  Packet p = std::move(spares_.back());
  spares_.pop_back();
  return p;
}

void MemoryDevice::trim_spares() {
  if (spares_.size() <= kSparesKept) return;
  pool->give_all(std::span(spares_).subspan(kSparesKept));
  spares_.resize(kSparesKept);
}

void MemoryDevice::transmit(std::span<const std::uint8_t> packet) {
  Packet p = take_buffer();
  p.assign(packet.begin(), packet.end());
  tx_list.push_back(std::move(p));
}

std::span<std::uint8_t> MemoryDevice::transmit_buffer(std::size_t size) {
  building_ = take_buffer();
  building_.resize(size);
  return building_;
}

void MemoryDevice::transmit_built(std::size_t n) {
  building_.resize(n);
  tx_list.push_back(std::move(building_));
  building_ = {};
}

Stack::Stack(const netstack::EngineConfig& config, async::Sender<Packet> packets_out, async::CancellationToken shutdown,
             async::Executor executor, netstack::Notifier notify, Clock now)
    : iface_(tcpip::InterfaceConfig{config.mtu, random_seed()}),
      config_{config.tcp_idle_timeout,        config.udp_idle_timeout, config.socks_proxy, config.mtu,
              config.socks_handshake_timeout, config.reset_linger,     config.end_wait,    config.tcp,
              config.udp_backoff_first,       config.udp_backoff_max,  config.keep_alive,  config.udp_setup_turn},
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      started_(now_()),
      notify_(std::move(notify)),
      packets_out_(std::move(packets_out)),
      shutdown_(std::move(shutdown)),
      executor_(std::move(executor)),
      udp_setups_(std::make_shared<async::Semaphore>(std::max<std::size_t>(1, config.udp_setups))) {
  auto [tasks, watch] = async::channel<std::uint8_t>(1);  // nothing is ever sent; only the senders' lives count
  tcp_tasks_ = std::move(tasks);
  tcp_tasks_watch_ = std::move(watch);
  device_.mtu = config.mtu;
  iface_.set_addresses({{kOwnV4, 32}, {kOwnV6, 128}});
  iface_.add_default_route(kOwnV4);
  iface_.add_default_route(kOwnV6);
  iface_.set_any_ip(true);
}

tcpip::Instant Stack::clock() const { return tcpip::Instant::from_micros(to_micros(now_() - started_)); }

std::optional<Duration> Stack::poll_delay() const {
  auto d = iface_.poll_delay(clock(), sockets_);
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d);
}

tcpip::TcpSocket Stack::new_tcp_socket() const {
  tcpip::TcpSocket s(tcpip::SocketBuffer::zeroed_pages(kSocketBufferSize),
                     tcpip::SocketBuffer::zeroed_pages(kSocketBufferSize), config_.tcp);
  s.set_nagle_enabled(false);
  s.set_timeout(tcpip::Duration(to_micros(config_.tcp_idle_timeout)));
  return s;
}

void Stack::intake(Packet packet) {
  classify(packet);
  // Dropped, or a datagram whose data was copied out: the buffer serves the next packet.
  device_.recycle(std::move(packet));
}

void Stack::classify(Packet& packet) {
  if (packet.empty()) return;
  const std::uint8_t* p = packet.data();
  std::size_t len = packet.size();
  IpAddress src, dst;
  std::uint8_t protocol;
  std::span<const std::uint8_t> payload;
  switch (p[0] >> 4) {
    case 4: {
      if (len < 20) return;
      std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
      std::size_t total = load16(p + 2);
      if (ihl > len || total < ihl || total > len || ihl < 20) return;
      tcpip::Checksum c;
      c.add({p, ihl});
      if (!c.verifies()) return;
      bool more_fragments = (p[6] & 0x20) != 0;
      std::size_t offset = std::size_t{p[6] & 0x1fu} << 8 | p[7];
      if (more_fragments || offset != 0) return;
      if (filtered_v4(p + 16)) return;
      protocol = p[9];
      src = IpAddress::v4(p + 12);
      dst = IpAddress::v4(p + 16);
      payload = {p + ihl, total - ihl};
      break;
    }
    case 6: {
      if (len < 40) return;
      std::size_t payload_len = load16(p + 4);
      if (len < 40 + payload_len) return;
      if (filtered_v6(p + 24)) return;
      protocol = p[6];
      src = IpAddress::v6(p + 8);
      dst = IpAddress::v6(p + 24);
      payload = {p + 40, payload_len};
      break;
    }
    default:
      return;
  }
  if (protocol == tcpip::ip_proto::kUdp) {
    intake_udp(src, dst, payload);
  } else if (protocol == tcpip::ip_proto::kTcp) {
    if (intake_tcp(src, dst, payload)) device_.rx_queue.push_back(std::move(packet));
  }
}

void Stack::intake_udp(const IpAddress& src, const IpAddress& dst, std::span<const std::uint8_t> u) {
  if (u.size() < 8) return;
  std::size_t udp_len = load16(u.data() + 4);
  if (udp_len < 8 || udp_len > u.size()) return;
  std::uint16_t dst_port = load16(u.data() + 2);
  if (dst_port == 0) return;
  if (load16(u.data() + 6) != 0) {  // 0: the sender computed none
    tcpip::Checksum c;
    c.add_pseudo_header(src, dst, tcpip::ip_proto::kUdp, static_cast<std::uint32_t>(udp_len));
    c.add(u.first(udp_len));
    if (!c.verifies()) return;
  }
  FlowKey key{netstack::to_socket_addr({src, load16(u.data())}), netstack::to_socket_addr({dst, dst_port})};
  Packet data(u.begin() + 8, u.begin() + static_cast<std::ptrdiff_t>(udp_len));

  if (auto it = udp_flows_.find(key); it != udp_flows_.end()) {
    switch (it->second.datagrams.try_send(std::move(data))) {
      case async::SendStatus::Ok:
        it->second.state->touch();
        return;
      case async::SendStatus::Full:  // a busy flow loses the datagram
        return;
      case async::SendStatus::Closed:  // its session has ended: a new one takes the datagram
        remove_udp_session(key);
        break;
    }
  }
  const auto now = now_();
  if (auto b = udp_backoffs_.find(key); b != udp_backoffs_.end() && now < b->second.next_try) return;
  sweep_udp_sessions();
  if (udp_flows_.size() >= kMaxUdpFlows) end_least_active_udp_flow();
  auto [tx, rx] = async::channel<Packet>(udp::kChannelCapacity);
  tx.try_send(std::move(data));
  UdpFlow flow{std::move(tx), shutdown_.child_token(), std::make_shared<udp::FlowState>(udp_activity_clock_), now};
  async::spawn(executor_, udp::session(udp::SessionArgs{config_.udp_idle_timeout, config_.socks_proxy, key.client,
                                                        key.target, config_.mtu, std::move(rx), packets_out_,
                                                        flow.token, config_.socks_handshake_timeout, flow.state,
                                                        udp_permits_, udp_setups_, config_.udp_setup_turn}));
  udp_flows_.insert_or_assign(key, std::move(flow));
}

void Stack::settle_udp_flow(const FlowKey& key, const UdpFlow& flow) {
  using Association = udp::FlowState::Association;
  auto record = udp_backoffs_.find(key);
  switch (flow.state->association()) {
    case Association::kMade:  // the phone took it: the flow is welcome again at once
      if (record != udp_backoffs_.end()) udp_backoffs_.erase(record);
      return;
    case Association::kPending:
      // Let go before an answer: that shows nothing, but it was an attempt, so the next waits as long.
      if (record != udp_backoffs_.end())
        record->second.next_try = std::max(record->second.next_try, flow.started + record->second.delay);
      return;
    case Association::kFailed:
      break;
  }
  Duration delay = config_.udp_backoff_first;
  if (record != udp_backoffs_.end()) {
    delay = std::min(record->second.delay * 2, config_.udp_backoff_max);
  } else {
    make_room_for_udp_backoff(now_());
  }
  udp_backoffs_.insert_or_assign(key, UdpBackoff{flow.started + delay, delay});
}

// Records whose wait ended longer ago than the longest wait are forgotten first: the flow went quiet, and
// its next failure starts over from the first wait. At the limit even so, the one due soonest goes.
void Stack::make_room_for_udp_backoff(std::chrono::steady_clock::time_point now) {
  if (udp_backoffs_.size() < kMaxUdpBackoffs) return;
  std::erase_if(udp_backoffs_, [&](const auto& e) { return e.second.next_try + config_.udp_backoff_max < now; });
  if (udp_backoffs_.size() < kMaxUdpBackoffs) return;
  udp_backoffs_.erase(std::min_element(udp_backoffs_.begin(), udp_backoffs_.end(), [](const auto& a, const auto& b) {
    return a.second.next_try < b.second.next_try;
  }));
}

void Stack::end_least_active_udp_flow() {
  // A flow whose association is being asked for goes last: the relay has its phone connection half made.
  auto oldest = std::min_element(udp_flows_.begin(), udp_flows_.end(), [](const auto& a, const auto& b) {
    const bool a_asking = a.second.state->asking(), b_asking = b.second.state->asking();
    if (a_asking != b_asking) return b_asking;
    return a.second.state->last() < b.second.state->last();
  });
  if (oldest == udp_flows_.end()) return;
  QV_DEBUG(kTarget, "too many udp flows, ending the least recently active")
      .field("client", netstack::to_string(oldest->first.client))
      .field("target", netstack::to_string(oldest->first.target));
  oldest->second.token.cancel();  // its session ends, and with it the association and its relay slot
  settle_udp_flow(oldest->first, oldest->second);
  udp_flows_.erase(oldest);
}

bool Stack::intake_tcp(const IpAddress& src, const IpAddress& dst, std::span<const std::uint8_t> t) {
  if (t.size() < 20) return false;
  std::size_t data_offset = std::size_t{t[12]} >> 4 << 2;
  if (data_offset < 20 || data_offset > t.size()) return false;
  std::uint8_t flags = t[13];
  if (!(flags & tcpip::tcp_flags::kSyn) || (flags & tcpip::tcp_flags::kAck)) return true;

  std::uint16_t src_port = load16(t.data()), dst_port = load16(t.data() + 2);
  FlowKey key{netstack::to_socket_addr({src, src_port}), netstack::to_socket_addr({dst, dst_port})};
  if (auto it = tcp_flows_.find(key); it != tcp_flows_.end()) {
    const tcpip::TcpSocket* s = sockets_.find(it->second);
    auto old = sessions_.find(it->second);
    if (s && s->state() != tcpip::TcpState::kTimeWait) {
      if (s->remote_endpoint()) return true;  // the connection's own socket answers
      // The connection is over and its session only passes on what the guest sent: a new one may start.
    } else if (s && old != sessions_.end() && owes_upload(old->second)) {
      // The new connection replaces the old one for the guest, but the old upload still drains to the
      // relay: its socket gives up the four-tuple and keeps what waits; the session stays, and counts.
      sockets_.get(it->second).end_time_wait();
      old->second.remote_closed = true;
    } else {
      remove_session(it->second);
    }
  }
  for (const auto& [h, k] : pending_) {
    if (k == key) return true;  // a repeated SYN before the next poll
  }
  if (pending_.size() + sessions_.size() >= kMaxTcpSessions) recycle_oldest_time_wait();
  if (pending_.size() + sessions_.size() < kMaxTcpSessions) {
    tcpip::TcpSocket s = new_tcp_socket();
    if (s.listen({dst, dst_port})) pending_.emplace_back(sockets_.add(std::move(s)), key);
  } else {
    // The interface finds no socket for this SYN and answers it with a reset.
    QV_DEBUG(kTarget, "too many tcp sessions")
        .field("client", netstack::to_string(key.client))
        .field("target", netstack::to_string(key.target));
  }
  return true;
}

// A connection in TIME-WAIT only guards against stray segments of its own four-tuple; it must not keep
// a new connection out, so at the limit the one closest to its end makes room. One whose upload still
// drains to the relay is a transfer under way, not a leftover: it keeps its place, and with it the
// buffers that the limit bounds.
void Stack::recycle_oldest_time_wait() {
  std::optional<tcpip::SocketHandle> oldest;
  std::optional<tcpip::Instant> oldest_end;
  for (const auto& [h, session] : sessions_) {
    const tcpip::TcpSocket* s = std::as_const(sockets_).find(h);
    if (!s || s->state() != tcpip::TcpState::kTimeWait || owes_upload(session)) continue;
    auto end = s->time_wait_until();
    if (!oldest || (end && (!oldest_end || *end < *oldest_end))) oldest = h, oldest_end = end;
  }
  if (oldest) remove_session(*oldest);
}

namespace {
std::uint64_t session_id(tcpip::SocketHandle h) { return std::uint64_t{h.index} << 32 | h.generation; }
tcpip::SocketHandle session_handle(std::uint64_t id) {
  return {static_cast<std::uint32_t>(id >> 32), static_cast<std::uint32_t>(id)};
}
}  // namespace

void Stack::poll() {
  for (int pass = 0; pass < kMaxPollPasses; ++pass) {
    ++pass_;
    polled_.clear();
    bool changed = iface_.poll(clock(), device_, sockets_, &polled_);

    // Only the sessions with something to do are looked at: those whose socket the interface just polled
    // (it took a segment, was touched or had a timer due), those whose task signalled, and new ones. What
    // the others would find is what they found last time.
    looking_.clear();
    auto look_at = [&](tcpip::SocketHandle h) {
      auto it = sessions_.find(h);
      if (it == sessions_.end() || it->second.looked_at_pass == pass_) return;
      it->second.looked_at_pass = pass_;
      looking_.push_back(h);
    };

    // Promote the listening sockets that accepted their SYN; the key comes from the connection, since
    // sockets listening on the same address and port take SYNs in whatever order the interface finds them.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [h, unused] : pending) {
      const tcpip::TcpSocket* s = std::as_const(sockets_).find(h);
      if (!s) continue;
      if (!s->remote_endpoint()) {
        sockets_.remove(h);
        continue;
      }
      FlowKey key{netstack::to_socket_addr(*s->remote_endpoint()), netstack::to_socket_addr(*s->local_endpoint())};
      netstack::SessionSignal signal(notify_, signalled_, session_id(h));
      sessions_.insert_or_assign(
          h, tcp::new_session(config_.socks_proxy, key, config_.tcp_idle_timeout, std::move(signal), shutdown_,
                              config_.socks_handshake_timeout, config_.reset_linger, config_.end_wait,
                              config_.keep_alive, executor_, chunks_, tcp_tasks_));
      tcp_flows_.insert_or_assign(key, h);
      look_at(h);
    }
    for (auto h : polled_) look_at(h);
    signalled_->take(signalled_ids_);
    for (auto id : signalled_ids_) look_at(session_handle(id));

    // What all connections together are invited to send is bounded by what the device's queue holds,
    // shared among the connections the guest is sending on; otherwise a burst of many streams overflows
    // the guest's queue towards us and every lost packet costs a retransmission. Guest data arrives only
    // with a segment, so the sessions looked at are the ones to note it for; the count of connections
    // that sent lately is taken afresh once a millisecond.
    std::int64_t now_us = clock().micros();
    for (auto h : looking_) {
      if (std::as_const(sockets_).get(h).recv_queue() > 0) sessions_.at(h).guest_data_at_us = now_us;
    }
    if (now_us - senders_counted_at_us_ >= kSendersRecountUs || senders_counted_at_us_ < 0) {
      senders_ = 0;
      for (auto& [h, session] : sessions_) {
        if (session.guest_data_at_us >= 0 && now_us - session.guest_data_at_us < kSenderRecentUs) ++senders_;
      }
      senders_counted_at_us_ = now_us;
    }
    std::size_t share = std::max(kWindowBudget / std::max<std::size_t>(1, senders_), kMinWindowShare);

    bool progress = false;
    std::vector<tcpip::SocketHandle>& marked = marked_;
    marked.clear();
    for (auto h : looking_) {
      tcp::TcpSession& session = sessions_.at(h);
      // Marked for the interface's next poll only when changed here: a session looked at is not looked
      // at again for that alone.
      tcpip::TcpSocket& s = sockets_.get_unmarked(h);
      bool touched = s.window_limit() != share;
      s.set_window_limit(share);
      const bool moved = tcp::pump(session, s);
      if (moved || touched) sockets_.touch(h);
      progress |= moved;
      auto st = s.state();
      bool gone = st == tcpip::TcpState::kListen || (st == tcpip::TcpState::kClosed && !s.remote_endpoint());
      // The guest closed and its socket is gone, but the task still waits for the end marker.
      bool owed_eof = session.remote_closed && owes_upload(session);
      if (gone && !owed_eof) marked.push_back(h);
    }
    for (auto h : marked) remove_session(h);

    if (!changed && !progress && device_.rx_queue.empty()) break;
  }
  device_.trim_spares();
}

void Stack::abort_all() {
  for (auto& [h, session] : sessions_) sockets_.get(h).abort();
  iface_.poll(clock(), device_, sockets_);
}

std::vector<Packet> Stack::take_tx() { return std::exchange(device_.tx_list, std::move(spare_tx_)); }

void Stack::recycle_tx(std::vector<Packet>&& list) {
  for (auto& p : list) device_.recycle(std::move(p));  // moved out, unless the hand-over stopped early
  list.clear();
  spare_tx_ = std::move(list);
}

void Stack::remove_session(tcpip::SocketHandle h) {
  if (auto it = sessions_.find(h); it != sessions_.end()) {
    if (auto f = tcp_flows_.find(it->second.flow); f != tcp_flows_.end() && f->second == h) tcp_flows_.erase(f);
    sessions_.erase(it);
  }
  sockets_.remove(h);
}

void Stack::sweep_udp_sessions() {
  std::erase_if(udp_flows_, [&](const auto& e) {
    if (!e.second.datagrams.is_closed()) return false;
    settle_udp_flow(e.first, e.second);
    return true;
  });
}

std::optional<async::Sender<Packet>> Stack::remove_udp_session(const FlowKey& key) {
  auto it = udp_flows_.find(key);
  if (it == udp_flows_.end()) return std::nullopt;
  settle_udp_flow(it->first, it->second);
  auto tx = std::move(it->second.datagrams);
  udp_flows_.erase(it);
  return tx;
}

const tcpip::TcpSocket* Stack::socket_of(const FlowKey& key) const {
  auto it = tcp_flows_.find(key);
  return it == tcp_flows_.end() ? nullptr : sockets_.find(it->second);
}

}  // namespace qv::stack
