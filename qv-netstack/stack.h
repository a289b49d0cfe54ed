// The Stack: the engine's network state and the place where every packet from the guest is classified.
// It wraps our TCP/IP stack with an in-memory device and gives it two fixed addresses with default
// routes through them and any-IP on, so it accepts connections to any destination; it creates one
// listening socket per new TCP connection, turns accepted connections into TCP sessions, and routes UDP
// datagrams past the TCP/IP stack to one UDP session per flow. Only the engine loop uses it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv-base/async.h"
#include "qv-netstack/engine.h"
#include "qv-netstack/flow.h"
#include "qv-netstack/tcp.h"
#include "qv-netstack/tcpip/interface.h"
#include "qv-netstack/udp.h"

namespace qv::stack {

using device::Packet;
using netstack::Duration;

// At most this many TCP connections, pending plus sessions.
inline constexpr std::size_t kMaxTcpSessions = 512;
// At most this many UDP flows: each holds one of the relay's client slots, and TCP needs the rest. A new
// flow beyond it ends the least recently active one (one whose association is being asked for last). As many session
// permits: a flow let go keeps its permit until its session has closed its streams, so a new flow's session waits for
// one rather than open a stream beyond the bound while the sessions let go have not run yet.
inline constexpr std::size_t kMaxUdpFlows = 128;
// At most this many UDP flows are remembered as backing off after a failed association. A record costs
// no more than its key and times, holds no flow slot, and is forgotten once its wait is long past.
inline constexpr std::size_t kMaxUdpBackoffs = 4096;
inline constexpr std::size_t kSocketBufferSize = 256 * 1024;  // each way
inline constexpr int kMaxPollPasses = 64;
// Receive window offered by all connections together: what the guest may have on its way to us at once.
// It must fit the guest's own queue in front of the device (a Linux TUN queues 500 packets) with room
// to spare, or a burst of many streams overflows it whenever our reading thread is not running, and
// every lost packet costs a retransmission; 384 full-sized packets still carry one stream at full speed
// (its socket buffer bounds it lower). A connection the guest sent on within the last 200 ms counts as
// sending and gets an equal share, never less than 16 KiB.
inline constexpr std::size_t kWindowBudget = 384 * 1460;
inline constexpr std::size_t kMinWindowShare = 16 * 1024;
inline constexpr std::int64_t kSenderRecentUs = 200'000;
inline constexpr std::int64_t kSendersRecountUs = 1'000;

// The interface's device: packets queued for it, and packets it produced for the engine to send.
// Produced packets are built straight into the buffers that go out; a consumed packet's buffer is kept
// for the next one produced, and the pool is visited once per batch rather than once per packet.
class MemoryDevice final : public tcpip::Device {
 public:
  std::optional<std::span<const std::uint8_t>> receive() override;
  void transmit(std::span<const std::uint8_t> packet) override;
  std::span<std::uint8_t> transmit_buffer(std::size_t size) override;
  void transmit_built(std::size_t n) override;
  // A packet buffer that has done its job: kept for a packet to come, or freed without a pool.
  void recycle(Packet&& packet);
  // Gives the buffers kept beyond a few back to the pool, all at once.
  void trim_spares();

  std::deque<Packet> rx_queue;  // whole IP packets waiting for the interface (TCP only)
  std::vector<Packet> tx_list;  // produced by the interface, taken by the engine loop after each poll
  std::size_t mtu = 1500;
  netstack::BufferPoolRef pool;  // where produced packets come from and consumed ones go; none: the allocator

 private:
  Packet take_buffer();

  Packet current_;              // the packet the interface is reading
  Packet building_;             // the packet the interface is writing
  std::vector<Packet> spares_;  // empty buffers for the next packets produced
};

struct StackConfig {
  Duration tcp_idle_timeout;
  Duration udp_idle_timeout;
  netstack::SocketAddr socks_proxy;
  std::uint16_t mtu;
  Duration socks_handshake_timeout;
  Duration reset_linger;
  Duration end_wait;
  tcpip::TcpConfig tcp;
  Duration udp_backoff_first;
  Duration udp_backoff_max;
  async::KeepAlive keep_alive;
  Duration udp_setup_turn;
};

struct HandleHash {
  std::size_t operator()(const tcpip::SocketHandle& h) const {
    return std::size_t{h.index} * 0x9E3779B97F4A7C15ULL ^ h.generation;
  }
};

class Stack {
 public:
  // `packets_out` is a sending end of the outbound packet channel (cloned into every UDP session),
  // `shutdown` the engine token (cloned into every session); sessions run on `executor`.
  // The interface's clock reads `now` (the steady clock when empty).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Stack(const netstack::EngineConfig& config, async::Sender<Packet> packets_out, async::CancellationToken shutdown,
        async::Executor executor, netstack::Notifier notify = {}, Clock now = {});

  // The interface's poll delay now: none when no timer is pending.
  std::optional<Duration> poll_delay() const;
  // Classifies one packet: queued for the interface, handed to a UDP session, or dropped.
  void intake(Packet packet);
  // Up to 64 passes of interface poll, promotion of pending sockets, session pumps and removals.
  void poll();
  // Resets every TCP session's socket and polls the interface once, so the resets are in tx_list.
  void abort_all();
  // The packets the interface produced since the last call.
  std::vector<Packet> take_tx();
  // A list from take_tx that has been handed on (its packets moved out), for its storage to be reused.
  void recycle_tx(std::vector<Packet>&& list);
  const netstack::Notifier& notify() const { return notify_; }
  // Packet buffers shared with the device: produced packets are taken from it, consumed ones go back.
  void set_packet_pool(netstack::BufferPoolRef pool) { device_.pool = std::move(pool); }
  // Its `ready()` completes once the stack is gone and every TCP session task it started has ended;
  // taken by the engine before it drops the stack. Empty after the first call.
  async::Receiver<std::uint8_t> take_tcp_task_watch() { return std::move(tcp_tasks_watch_); }

  // For tests and benchmarks.
  std::size_t pending_count() const { return pending_.size(); }
  std::size_t session_count() const { return sessions_.size(); }
  std::size_t udp_flow_count() const { return udp_flows_.size(); }
  bool has_udp_flow(const FlowKey& key) const { return udp_flows_.contains(key); }
  std::size_t socket_count() const { return sockets_.size(); }
  const tcpip::TcpSocket* socket_of(const FlowKey& key) const;

 private:
  tcpip::Instant clock() const;
  tcpip::TcpSocket new_tcp_socket() const;
  void classify(Packet& packet);
  void intake_udp(const tcpip::IpAddress& src, const tcpip::IpAddress& dst, std::span<const std::uint8_t> payload);
  // False when the packet is to be dropped.
  bool intake_tcp(const tcpip::IpAddress& src, const tcpip::IpAddress& dst, std::span<const std::uint8_t> payload);
  void remove_session(tcpip::SocketHandle h);
  void recycle_oldest_time_wait();
  void sweep_udp_sessions();
  std::optional<async::Sender<Packet>> remove_udp_session(const FlowKey& key);
  void end_least_active_udp_flow();

  struct UdpFlow {
    async::Sender<Packet> datagrams;
    async::CancellationToken token;  // ends the session wherever it is, also during UDP ASSOCIATE
    std::shared_ptr<udp::FlowState> state;
    // When the flow was made: its session asks for the association then, or once a permit comes back.
    std::chrono::steady_clock::time_point started;
  };
  // A flow whose association failed: datagrams of its key are dropped until `next_try`, so that a phone
  // that refuses is not asked again for every datagram. Kept apart from the flow table, so that it holds
  // no flow slot and neither the flow's end nor its eviction forgets it: only an association that
  // succeeds does (or its wait being long past).
  struct UdpBackoff {
    std::chrono::steady_clock::time_point next_try;
    Duration delay;  // the wait that set `next_try`; the next failure doubles it
  };
  // A flow entry about to go: what its association showed goes into its key's back-off.
  void settle_udp_flow(const FlowKey& key, const UdpFlow& flow);
  void make_room_for_udp_backoff(std::chrono::steady_clock::time_point now);

  tcpip::Interface iface_;
  MemoryDevice device_;
  std::vector<Packet> spare_tx_;  // the next tx_list's storage
  std::vector<std::pair<tcpip::SocketHandle, FlowKey>> pending_;
  tcpip::SocketSet sockets_;
  StackConfig config_;
  Clock now_;
  std::chrono::steady_clock::time_point started_;
  std::unordered_map<tcpip::SocketHandle, tcp::TcpSession, HandleHash> sessions_;
  std::unordered_map<FlowKey, tcpip::SocketHandle, FlowKeyHash> tcp_flows_;
  std::unordered_map<FlowKey, UdpFlow, FlowKeyHash> udp_flows_;
  std::unordered_map<FlowKey, UdpBackoff, FlowKeyHash> udp_backoffs_;
  std::shared_ptr<std::atomic<std::uint64_t>> udp_activity_clock_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<async::Semaphore> udp_permits_ = std::make_shared<async::Semaphore>(kMaxUdpFlows);
  netstack::Notifier notify_;
  async::Sender<Packet> packets_out_;
  async::CancellationToken shutdown_;
  async::Executor executor_;
  std::shared_ptr<async::Semaphore> udp_setups_;  // UDP associations being asked for at once
  netstack::BufferPoolRef chunks_ = std::make_shared<netstack::BufferPool>(tcp::kChunkSize, tcp::kChunksKept);
  // Which sessions a poll pass looks at, and the scratch lists it uses (kept to reuse their storage).
  std::shared_ptr<netstack::SignalledSessions> signalled_ = std::make_shared<netstack::SignalledSessions>();
  std::uint64_t pass_ = 0;
  std::vector<tcpip::SocketHandle> polled_, looking_, marked_;
  std::vector<std::uint64_t> signalled_ids_;
  std::size_t senders_ = 0;  // connections the guest sent on lately, as last counted
  std::int64_t senders_counted_at_us_ = -1;
  async::Sender<std::uint8_t> tcp_tasks_;  // cloned into every TCP session task
  async::Receiver<std::uint8_t> tcp_tasks_watch_;
};

// A 64-bit value that differs from run to run: the process id hashed under a key drawn once per process.
std::uint64_t random_seed();

}  // namespace qv::stack
