// The IP interface: its addresses, routes and any-IP switch, the device it moves whole packets
// through, the socket set, and poll/poll_delay, which drive everything at a clock the caller gives.
// No global state: each engine owns one Interface and one SocketSet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv-netstack/tcpip/tcp.h"
#include "qv-netstack/tcpip/time.h"
#include "qv-netstack/tcpip/wire.h"

namespace qv::tcpip {

// Where packets come from and go to: one whole IP packet per call.
class Device {
 public:
  virtual ~Device() = default;
  // The oldest received packet, or none when there is none; its bytes stay valid until the next call.
  virtual std::optional<std::span<const std::uint8_t>> receive() = 0;
  // One whole packet to send; the device copies what it keeps.
  virtual void transmit(std::span<const std::uint8_t> packet) = 0;
  // A packet built in place: room for `size` bytes, then the first n of them sent. A device that keeps
  // the packets it sends hands out the buffer it keeps, which saves a copy of every packet; by default
  // the packet is built in a scratch buffer and sent through transmit().
  virtual std::span<std::uint8_t> transmit_buffer(std::size_t size) {
    if (scratch_.size() < size) scratch_.resize(size);
    return {scratch_.data(), size};
  }
  virtual void transmit_built(std::size_t n) { transmit({scratch_.data(), n}); }

 private:
  std::vector<std::uint8_t> scratch_;
};

struct SocketHandle {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const SocketHandle&, const SocketHandle&) = default;
};

// The sockets of an interface. Each remembers when it next has work for the interface's poll (what its
// poll_at said last time), so a poll looks only at the sockets that have something to do: those that
// took a segment, those the application has touched, and those whose timer is due. Any access to a
// socket that allows changing it (find, get, for_each) counts as touching it. Connections are found by
// their endpoints through an index, not by trying every socket.
class SocketSet {
 public:
  SocketHandle add(TcpSocket socket);
  // The socket of a handle, or nullptr when it was removed. The non-const forms mark it for the next poll.
  TcpSocket* find(SocketHandle h);
  const TcpSocket* find(SocketHandle h) const;
  // For handles the caller knows to be live.
  TcpSocket& get(SocketHandle h) { return *find(h); }
  const TcpSocket& get(SocketHandle h) const { return *find(h); }
  // For a caller that knows when it changes a socket: the socket without marking it, and the mark.
  TcpSocket& get_unmarked(SocketHandle h) { return const_cast<TcpSocket&>(std::as_const(*this).get(h)); }
  void touch(SocketHandle h) {
    if (std::as_const(*this).find(h)) due_[h.index] = kTouched;
  }
  // Removes and returns the socket (none when the handle is stale).
  std::optional<TcpSocket> remove(SocketHandle h);
  std::size_t size() const { return slots_.size() - free_.size(); }

  template <class F>
  void for_each(F&& f) {
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].socket) due_[i] = kTouched, f(SocketHandle{i, slots_[i].generation}, *slots_[i].socket);
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].socket) f(SocketHandle{i, slots_[i].generation}, *slots_[i].socket);
    }
  }

 private:
  friend class Interface;
  struct Slot {
    std::optional<TcpSocket> socket;
    std::uint32_t generation = 0;
  };
  // When a socket next has work, in interface-clock microseconds: kTouched (now, whatever its timers
  // say), kIdle (no timer) or the instant.
  static constexpr std::int64_t kTouched = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kIdle = std::numeric_limits<std::int64_t>::max();
  struct ConnectionKey {
    Endpoint local, remote;
    friend bool operator==(const ConnectionKey&, const ConnectionKey&) = default;
  };
  struct ConnectionHash {
    std::size_t operator()(const ConnectionKey& k) const;
  };

  TcpSocket* socket_at(std::uint32_t i) { return slots_[i].socket ? &*slots_[i].socket : nullptr; }
  // The connection's socket by the index, or by trying every socket (then indexed); none when none has it.
  std::optional<SocketHandle> find_connection(const Endpoint& local, const Endpoint& remote);
  void index_connection(SocketHandle h, const Endpoint& local, const Endpoint& remote);

  std::vector<Slot> slots_;
  std::vector<std::int64_t> due_;  // per slot, beside the slots so a poll scans them fast
  std::vector<std::uint32_t> free_;
  std::unordered_map<ConnectionKey, SocketHandle, ConnectionHash> connections_;  // checked when used
};

struct InterfaceConfig {
  std::size_t mtu = 1500;         // at least 1280
  std::uint64_t random_seed = 0;  // keys the initial sequence numbers
};

struct Route {
  Cidr destination;
  IpAddress via;
};

class Interface {
 public:
  explicit Interface(InterfaceConfig config);

  std::size_t mtu() const { return config_.mtu; }
  void set_addresses(std::vector<Cidr> addresses) { addresses_ = std::move(addresses); }
  const std::vector<Cidr>& addresses() const { return addresses_; }
  void add_route(const Route& r) { routes_.push_back(r); }
  // 0.0.0.0/0 or ::/0 via the gateway, by its family.
  void add_default_route(const IpAddress& via);
  // Accept packets for any destination whose route leads to one of our own addresses.
  void set_any_ip(bool on) { any_ip_ = on; }

  // Takes every packet the device holds, lets every socket that has work send; true when anything changed.
  // `polled`, when given, receives the handles of the sockets this poll dispatched (every socket that
  // took a segment, was touched or had a timer due).
  bool poll(Instant now, Device& device, SocketSet& sockets, std::vector<SocketHandle>* polled = nullptr);
  // How long until poll has work: zero, a wait, or none when no timer is pending.
  std::optional<Duration> poll_delay(Instant now, const SocketSet& sockets) const;

 private:
  bool accepts_destination(const IpAddress& dst) const;
  bool process_packet(const TcpContext& ctx, std::span<const std::uint8_t> packet, SocketSet& sockets, Device& device);
  void emit(Device& device, const Endpoint& local, const Endpoint& remote, const TcpHeader& h,
            std::span<const std::uint8_t> p1, std::span<const std::uint8_t> p2);

  InterfaceConfig config_;
  std::vector<Cidr> addresses_;
  std::vector<Route> routes_;
  bool any_ip_ = false;
};

}  // namespace qv::tcpip
