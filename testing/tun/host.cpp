/*
 * A user-space TCP stack runs on a TUN descriptor with echo, sink and source apps on top, all
 * driven by one loop in Impl::run on its own thread. Each round polls the descriptor and reads
 * packets through the inbound FaultLine into TunDevice's queue. intake scans that queue for bare
 * SYNs and creates listening sockets. iface.poll feeds the stack, promote_pending turns answered
 * listeners into tracked connections, and pump runs the apps. Outgoing packets leave through
 * TunDevice::transmit and the outbound FaultLine. The public methods take the same mutex as the
 * loop, so they see state between rounds.
 */
#include "testing/tun/host.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

#include "testing/tun/pattern.h"

namespace qv::tun {

using namespace qv::tcpip;

namespace {

// The behaviour a connection runs, chosen by app_for from its local port.
enum class App { kEcho, kSink, kSource };

// Per-connection app state. header serves the source as the 8-byte length it reads and the sink as
// the 16-byte report it sends.
struct Conn {
  App app;
  std::uint64_t offset = 0;  // sink: bytes checked; source: bytes sent
  std::uint64_t mismatches = 0;
  std::uint64_t want = 0;  // source: bytes requested
  std::uint8_t header[16] = {};
  std::size_t header_len = 0;  // source: request bytes read; sink: result bytes sent
  bool closed = false;
  bool accepted = false;
};

// Injects faults into one direction of packet flow.
class FaultLine {
 public:
  // A fixed seed repeats the same sequence of fault decisions for the same packet sequence.
  explicit FaultLine(std::uint64_t seed) : rng_(seed) {}
  void set(const Faults& f) { f_ = f; }
  bool holding() const { return held_.has_value(); }
  // A held packet keeps the line active, so transmit keeps routing through push and the packet can
  // still be released.
  bool active() const { return f_.drop > 0 || f_.dup > 0 || f_.reorder > 0 || f_.corrupt > 0 || held_; }
  // Passes a packet through the faults; deliver() is called for each packet that goes on.
  template <class Deliver>
  void push(std::vector<std::uint8_t> p, Deliver&& deliver) {
    // Faults apply in order: drop, corrupt, duplicate, hold. A dropped packet skips all the
    // others.
    if (hit(f_.drop)) return;
    if (hit(f_.corrupt) && !p.empty()) {
      std::uniform_int_distribution<std::size_t> at(0, p.size() - 1);
      // Flips a single random bit in one random byte.
      p[at(rng_)] ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
    }
    bool twice = hit(f_.dup);
    // Only one packet is held at a time. The next packet to pass goes out first, and the held one
    // follows it.
    if (!held_ && hit(f_.reorder)) {
      held_ = std::move(p);
      held_since_ = std::chrono::steady_clock::now();
      return;
    }
    // The duplicate is a copy sent ahead of the original.
    if (twice) deliver(std::vector<std::uint8_t>(p));
    deliver(std::move(p));
    if (held_) {
      deliver(std::move(*held_));
      held_.reset();
    }
  }
  // Lets a held packet go when nothing followed it for a while.
  template <class Deliver>
  void flush_stale(Deliver&& deliver) {
    // Releases a packet held 1 ms or more with no follower. run drops its poll timeout to 1 ms
    // while anything is held, so this gets checked.
    if (held_ && std::chrono::steady_clock::now() - held_since_ >= std::chrono::milliseconds(1)) {
      deliver(std::move(*held_));
      held_.reset();
    }
  }

 private:
  // A zero fraction draws nothing from rng_. Draws fall in [0, 1), so a fraction of 1 or more
  // always hits.
  bool hit(double fraction) { return fraction > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < fraction; }
  Faults f_;
  std::mt19937_64 rng_;
  std::optional<std::vector<std::uint8_t>> held_;
  std::chrono::steady_clock::time_point held_since_;
};

// The stack's Device. read_packets fills rx_, and receive hands the packets out one at a time,
// recycling their buffers through spare_.
class TunDevice : public Device {
 public:
  explicit TunDevice(int fd, std::uint64_t seed) : fd_(fd), out_(seed) {}
  // The span points into current_. It stays valid until the next receive, which moves current_
  // into spare_ for copy to reuse.
  std::optional<std::span<const std::uint8_t>> receive() override {
    if (rx_.empty()) return std::nullopt;
    // Only a buffer with storage is worth keeping as a spare.
    if (current_.capacity()) spare_.push_back(std::move(current_));
    current_ = std::move(rx_.front());
    rx_.pop_front();
    return std::span<const std::uint8_t>(current_);
  }
  // A copy of a packet in a buffer reused from earlier packets.
  std::vector<std::uint8_t> copy(const std::uint8_t* p, std::size_t n) {
    std::vector<std::uint8_t> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    // assign reuses the spare's capacity when it is large enough.
    b.assign(p, p + n);
    return b;
  }
  std::vector<std::vector<std::uint8_t>> spare_;
  void transmit(std::span<const std::uint8_t> packet) override {
    if (!out_.active()) {  // the common case: straight to the TUN, no copy
      ++packets_out;
      // Retries only on EINTR. Any other failure abandons the packet.
      while (::write(fd_, packet.data(), packet.size()) < 0 && errno == EINTR) {
      }
      return;
    }
    // A copy is needed because the FaultLine may hold the packet after the span's storage is gone.
    out_.push(std::vector<std::uint8_t>(packet.begin(), packet.end()),
              [this](std::vector<std::uint8_t> p) { write(p); });
  }
  void write(const std::vector<std::uint8_t>& p) {
    ++packets_out;
    while (::write(fd_, p.data(), p.size()) < 0 && errno == EINTR) {
    }
  }
  // intake reads this queue before iface.poll drains it through receive.
  std::deque<std::vector<std::uint8_t>> rx_;
  std::vector<std::uint8_t> current_;
  int fd_;
  FaultLine out_;
  // Counts every write attempt, including ones that failed.
  std::uint64_t packets_out = 0;
};

}  // namespace

struct StackHost::Impl {
  // Deleter matching the calloc in intake.
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  // Storage lent to a socket's SocketBuffers as spans, so it must outlive that socket.
  struct Buffers {
    std::unique_ptr<std::uint8_t, Free> rx;
    std::unique_ptr<std::uint8_t, Free> tx;
  };
  // The two directions get different seeds so their faults do not mirror each other. For example,
  // seed 1 gives outbound 38 and inbound 1.
  Impl(int fd, HostConfig c)
      : config(c),
        fd(fd),
        device(fd, c.seed * 31 + 7),
        in(c.seed),
        iface(InterfaceConfig{c.mtu, c.seed ^ 0x5157}),
        start(std::chrono::steady_clock::now()) {
    in.set(c.inbound);
    device.out_.set(c.outbound);
    iface.set_addresses({{IpAddress::v4(192, 0, 2, 1), 32}, {*IpAddress::parse("2001:db8::1"), 128}});
    iface.add_default_route(IpAddress::v4(192, 0, 2, 1));
    iface.add_default_route(*IpAddress::parse("2001:db8::1"));
    iface.set_any_ip(true);
  }
  // Impl owns the descriptor and closes it here.
  ~Impl() { ::close(fd); }

  // Stack time is microseconds since construction.
  Instant now() const {
    return Instant::from_micros(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  }

  // Ports are checked in this order, so if two are configured alike, echo wins over sink and sink
  // over source.
  std::optional<App> app_for(std::uint16_t port) const {
    if (port == config.echo_port) return App::kEcho;
    if (port == config.sink_port) return App::kSink;
    if (port == config.source_port) return App::kSource;
    return std::nullopt;
  }

  // What the engine does at intake: a listening socket per SYN, and TIME-WAIT replaced by a new SYN.
  void intake(std::span<const std::uint8_t> packet) {
    auto ip = parse_ip(packet);
    if (!ip || ip->protocol != ip_proto::kTcp || ip->payload.size() < kTcpHeaderLen) return;
    // Byte 13 of the TCP header holds the flags. Only a SYN without ACK or RST passes the check
    // below.
    std::uint8_t flags = ip->payload[13];
    if ((flags & (tcp_flags::kSyn | tcp_flags::kAck | tcp_flags::kRst)) != tcp_flags::kSyn) return;
    Endpoint local{ip->dst, load16(&ip->payload[2])};
    Endpoint remote{ip->src, load16(&ip->payload[0])};
    auto app = app_for(local.port);
    if (!app) return;
    auto key = std::make_pair(local, remote);
    // A SYN for a live four-tuple is left to the existing socket. A TIME-WAIT socket, or a handle
    // whose socket is gone, is removed so a new listener can take the tuple.
    if (auto it = by_tuple.find(key); it != by_tuple.end()) {
      TcpSocket* s = sockets.find(it->second);
      if (s && s->state() != TcpState::kTimeWait) return;
      remove(it->second);
    }
    // A repeated SYN within the same round already has its listener.
    for (auto& [h, l] : pending) {
      if (l.first == local && l.second == remote) return;
    }
    // Caller-owned buffers, zeroed by calloc: pages an idle connection never touches stay unmapped.
    Buffers b{std::unique_ptr<std::uint8_t, Free>(static_cast<std::uint8_t*>(std::calloc(config.buffer_size, 1))),
              std::unique_ptr<std::uint8_t, Free>(static_cast<std::uint8_t*>(std::calloc(config.buffer_size, 1)))};
    // If either allocation fails, the SYN is dropped and the unique_ptrs free whatever did
    // succeed.
    if (!b.rx || !b.tx) return;
    TcpSocket s(SocketBuffer(std::span<std::uint8_t>(b.rx.get(), config.buffer_size)),
                SocketBuffer(std::span<std::uint8_t>(b.tx.get(), config.buffer_size)), config.tcp);
    s.set_nagle_enabled(false);
    s.set_timeout(config.socket_timeout);
    // On failure, b goes out of scope and frees both buffers.
    if (!s.listen(local)) return;
    SocketHandle h = sockets.add(std::move(s));
    buffers[h.index] = std::move(b);
    pending.emplace_back(h, std::make_pair(local, remote));
  }

  // Only promoted connections count as finished. The buffers are erased last because the socket
  // still points into them until sockets.remove.
  void remove(SocketHandle h) {
    if (auto it = conns.find(h.index); it != conns.end()) {
      conns.erase(it);
      ++stats.finished;
    }
    for (auto it = by_tuple.begin(); it != by_tuple.end();) {
      it = it->second == h ? by_tuple.erase(it) : std::next(it);
    }
    sockets.remove(h);
    buffers.erase(h.index);  // after the socket that used them
  }

  // Runs after iface.poll. A listener with a remote endpoint took its SYN; one without is
  // discarded with its buffers and never counted.
  void promote_pending() {
    for (auto& [h, key] : pending) {
      TcpSocket* s = sockets.find(h);
      if (!s) continue;
      if (!s->remote_endpoint()) {
        sockets.remove(h);
        buffers.erase(h.index);
        continue;
      }
      Endpoint l = *s->local_endpoint(), r = *s->remote_endpoint();
      // The app cannot be empty: intake only listens on app ports.
      conns[h.index] = Conn{*app_for(l.port)};
      by_tuple[{l, r}] = h;
      handles[h.index] = h;
    }
    pending.clear();
  }

  // Moves data for every app; true when anything moved.
  bool pump() {
    bool progress = false;
    std::vector<SocketHandle> gone;
    for (auto& [idx, c] : conns) {
      SocketHandle h = handles[idx];
      TcpSocket* s = sockets.find(h);
      if (!s) continue;
      TcpState st = s->state();
      // accepted counts once, when the state first leaves LISTEN or SYN-RECEIVED.
      if (!c.accepted && st != TcpState::kSynReceived && st != TcpState::kListen) {
        c.accepted = true;
        ++stats.accepted;
      }
      // A connection back in LISTEN, or closed with no remote endpoint, is finished.
      if (st == TcpState::kListen || (st == TcpState::kClosed && !s->remote_endpoint())) {
        gone.push_back(h);
        continue;
      }
      progress |= pump_one(c, *s);
    }
    for (auto h : gone) remove(h);
    return progress || !gone.empty();
  }

  bool pump_one(Conn& c, TcpSocket& s) {
    bool progress = false;
    // SYN-RECEIVED is excluded so a connection still in the handshake is not taken as done.
    bool peer_done = !s.may_recv() && s.state() != TcpState::kSynReceived;
    switch (c.app) {
      case App::kEcho:
        // Consumes only what send accepted, so unsent bytes stay queued for the next pump.
        while (s.recv_queue() > 0 && s.may_send()) {
          auto data = s.recv_peek(65536);
          auto n = s.send(data);
          if (!n || *n == 0) break;
          s.recv_consume(*n);
          progress = true;
        }
        // Once sending is impossible, received data is discarded.
        if (!s.may_send() && s.recv_queue() > 0) s.recv_consume(s.recv_queue()), progress = true;
        if (peer_done && s.recv_queue() == 0 && !c.closed) s.close(), c.closed = true, progress = true;
        break;
      case App::kSink:
        // c.offset is the pattern position, so a chunk split across reads is checked at its
        // continuing offsets.
        while (s.recv_queue() > 0) {
          auto data = s.recv_peek(65536);
          if (config.verify) c.mismatches += count_mismatches(data.data(), data.size(), c.offset);
          c.offset += data.size();
          s.recv_consume(data.size());
          progress = true;
        }
        if (peer_done && !c.closed && s.may_send()) {
          // The report is built once, in native byte order. A partial send resumes at header_len:
          // if 10 bytes go out, the next call sends the remaining 6.
          if (c.header_len == 0) {
            std::memcpy(c.header, &c.offset, 8);
            std::memcpy(c.header + 8, &c.mismatches, 8);
            stats.sink_mismatches += c.mismatches;
          }
          auto n = s.send({c.header + c.header_len, 16 - c.header_len});
          if (n) c.header_len += *n, progress |= *n > 0;
          if (c.header_len == 16) s.close(), c.closed = true;
        }
        break;
      case App::kSource: {
        // The length may arrive in pieces and is collected until all 8 bytes are in.
        while (c.header_len < 8 && s.recv_queue() > 0) {
          c.header_len += s.recv({c.header + c.header_len, 8 - c.header_len});
          if (c.header_len == 8) std::memcpy(&c.want, c.header, 8);
          progress = true;
        }
        // Bytes after the length are discarded.
        if (c.header_len == 8 && s.recv_queue() > 0) s.recv_consume(s.recv_queue());
        static const std::vector<std::uint8_t> fixed(16384, 0x5a);
        std::uint8_t buf[16384];
        while (c.header_len == 8 && c.offset < c.want && s.may_send()) {
          // n is the smallest of free send space, the buffer size, and what remains. For example,
          // with want 100000, offset 90000 and room 50000, n is 10000.
          std::size_t room = s.send_capacity() - s.send_queue();
          std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(std::min(room, sizeof buf), c.want - c.offset));
          if (n == 0) break;
          if (config.verify) fill_pattern(buf, n, c.offset);
          auto sent = s.send({config.verify ? buf : fixed.data(), n});
          if (!sent || *sent == 0) break;
          c.offset += *sent;
          progress = true;
        }
        // A request for 0 bytes closes as soon as the length is read.
        if (c.header_len == 8 && c.offset == c.want && !c.closed) s.close(), c.closed = true, progress = true;
        // The peer finished before sending a full length.
        if (peer_done && c.header_len < 8 && !c.closed) s.close(), c.closed = true, progress = true;
        break;
      }
    }
    return progress;
  }

  void read_packets() {
    // At most 1024 reads per round. A non-positive return, such as EAGAIN on the non-blocking
    // descriptor, ends the batch.
    for (int k = 0; k < 1024; ++k) {
      ssize_t n = ::read(fd, read_buf.data(), read_buf.size());
      if (n <= 0) break;
      ++stats.packets_in;
      in.push(device.copy(read_buf.data(), static_cast<std::size_t>(n)),
              [this](std::vector<std::uint8_t> p) { device.rx_.push_back(std::move(p)); });
    }
    in.flush_stale([this](std::vector<std::uint8_t> p) { device.rx_.push_back(std::move(p)); });
    device.out_.flush_stale([this](std::vector<std::uint8_t> p) { device.write(p); });
  }

  void run() {
    while (!stop.load(std::memory_order_relaxed)) {
      int timeout_ms = 20;
      {
        std::lock_guard lock(mutex);
        auto d = iface.poll_delay(now(), sockets);
        // Rounds microseconds up and caps the result at 20 ms. For example, 1500 µs gives 2 ms.
        if (d) timeout_ms = static_cast<int>(std::min<std::int64_t>(20, (d->count() + 999) / 1000));
        if (in.holding() || device.out_.holding()) timeout_ms = 1;  // a held packet goes on within ~1 ms
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, timeout_ms);
      std::lock_guard lock(mutex);
      read_packets();
      // Every queued SYN gets its listener before iface.poll hands it to the stack.
      for (auto& pkt : device.rx_) intake(pkt);
      // Repeats until nothing changes and the queue is empty, up to 64 passes.
      for (int pass = 0; pass < 64; ++pass) {
        bool changed = iface.poll(now(), device, sockets);
        promote_pending();
        changed |= pump();
        if (!changed && device.rx_.empty()) break;
      }
      timespec ts;
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      stats.cpu_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
  }

  HostConfig config;
  int fd;
  std::vector<std::uint8_t> read_buf = std::vector<std::uint8_t>(65536);
  TunDevice device;
  FaultLine in;
  Interface iface;
  SocketSet sockets;
  // Listeners created this round, waiting for promote_pending.
  std::vector<std::pair<SocketHandle, std::pair<Endpoint, Endpoint>>> pending;
  // Every per-connection map is keyed by the handle's slot index.
  std::map<std::uint32_t, Buffers> buffers;  // per socket slot, outliving the socket
  std::map<std::uint32_t, Conn> conns;
  std::map<std::uint32_t, SocketHandle> handles;
  std::map<std::pair<Endpoint, Endpoint>, SocketHandle> by_tuple;
  HostStats stats;
  std::chrono::steady_clock::time_point start;
  // Guards everything here except stop.
  std::mutex mutex;
  std::atomic<bool> stop{false};
};

StackHost::StackHost(int tun_fd, HostConfig config) : impl_(std::make_unique<Impl>(tun_fd, config)) {}

// Joins the loop before impl_ is destroyed.
StackHost::~StackHost() { stop(); }

void StackHost::start() {
  thread_ = std::thread([this] { impl_->run(); });
}

void StackHost::stop() {
  // The loop checks this flag once per round, so it exits within one poll timeout, at most 20 ms.
  impl_->stop = true;
  if (thread_.joinable()) thread_.join();
}

// Takes effect with the next packet. A packet already held stays held until it is released.
void StackHost::set_faults(const Faults& inbound, const Faults& outbound) {
  std::lock_guard lock(impl_->mutex);
  impl_->in.set(inbound);
  impl_->device.out_.set(outbound);
}

HostStats StackHost::stats() {
  std::lock_guard lock(impl_->mutex);
  HostStats s = impl_->stats;
  // packets_out lives on the device, which counts every write.
  s.packets_out = impl_->device.packets_out;
  s.sockets = impl_->sockets.size();
  return s;
}

// Returns a snapshot taken under the lock.
std::vector<SocketView> StackHost::sockets() {
  std::lock_guard lock(impl_->mutex);
  std::vector<SocketView> out;
  impl_->sockets.for_each([&](SocketHandle, TcpSocket& s) {
    out.push_back({s.state(), s.local_endpoint(), s.remote_endpoint()});
  });
  return out;
}

}  // namespace qv::tun
