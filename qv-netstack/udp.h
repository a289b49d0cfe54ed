// UDP sessions: the guest's UDP traffic never passes through the TCP/IP stack. The stack hands each
// flow's datagrams to one session task, which carries them through a SOCKS5 UDP association and writes
// the answers back into the outbound packet channel as whole IPv4 or IPv6 packets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/semaphore.h"
#include "qv-netstack/device.h"
#include "qv-netstack/flow.h"

namespace qv::udp {

using device::Packet;
using netstack::SocketAddr;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::size_t kChannelCapacity = 64;  // guest datagrams waiting for one session
inline constexpr std::uint8_t kHopLimit = 128;

// What the stack and a flow's session share: when the flow last carried a datagram either way, on one
// counter shared by all flows of a stack (so the least recently active flow can be told apart without
// reading a clock), and how its association went (for the stack's back-off of failing flows).
class FlowState {
 public:
  enum class Association : std::uint8_t { kPending, kMade, kFailed };

  explicit FlowState(std::shared_ptr<std::atomic<std::uint64_t>> clock) : clock_(std::move(clock)) { touch(); }
  void touch() { last_.store(clock_->fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::uint64_t last() const { return last_.load(std::memory_order_relaxed); }
  void set_association(Association a) { association_.store(a, std::memory_order_release); }
  Association association() const { return association_.load(std::memory_order_acquire); }
  // While its association is being asked for: letting the flow go then would waste the relay's phone
  // connection half made for it.
  void set_asking(bool asking) { asking_.store(asking, std::memory_order_release); }
  bool asking() const { return asking_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> clock_;
  std::atomic<std::uint64_t> last_{0};
  std::atomic<Association> association_{Association::kPending};
  std::atomic<bool> asking_{false};
};

struct SessionArgs {
  Duration idle_limit;
  SocketAddr proxy;
  SocketAddr client;  // the guest's source
  SocketAddr target;  // the guest's destination
  std::uint16_t mtu;
  async::Receiver<Packet> datagrams;  // payloads of the guest's datagrams (UDP header removed)
  async::Sender<Packet> packets_out;
  async::CancellationToken engine_token;  // a child of the engine token; cancelled to end this flow alone
  Duration handshake_timeout;
  std::shared_ptr<FlowState> state;  // touched per datagram from the relay, told how UDP ASSOCIATE went; may be null
  // One permit per session that may have streams towards the proxy, shared by a stack's sessions; may be
  // null (no bound). Taken before UDP ASSOCIATE and given back as the session ends, once its streams are
  // closed, so the streams open at once stay within the permits however late the ended sessions run.
  std::shared_ptr<async::Semaphore> permits;
  // Held while UDP ASSOCIATE is asked for, shared the same way; may be null (no bound).
  std::shared_ptr<async::Semaphore> setups;
  // How long a session asking holds its place among `setups`: one still asking after that lets the next
  // ask beside it, and goes on asking.
  Duration setup_turn;
};

// The session task; ends after `idle_limit` without traffic or when any of its resources goes away. A flow
// let go while its session waits for a permit never makes a stream; its datagrams wait in their channel.
async::awaitable<void> session(SessionArgs args);

// One whole IP packet carrying `payload` from `remote` to `client`: IPv4 with Don't Fragment and TTL
// 128, or IPv6 with hop limit 128; UDP checksum computed (0 sent as 0xFFFF). None when the families
// differ or the packet would be longer than `mtu`.
std::optional<Packet> build_reply(const SocketAddr& remote, const SocketAddr& client,
                                  std::span<const std::uint8_t> payload, std::uint16_t mtu);

// The UDP header (8 bytes) after an IPv4 or IPv6 header, with the checksum over its pseudo-header.
void write_reply_v4(std::uint8_t* udp, const SocketAddr& remote, const SocketAddr& client,
                    std::span<const std::uint8_t> payload);
void write_reply_v6(std::uint8_t* udp, const SocketAddr& remote, const SocketAddr& client,
                    std::span<const std::uint8_t> payload);

}  // namespace qv::udp
