// The packet device: an in-memory pipe of two crossed bounded packet channels that joins the packet
// threads of the tunnel backend to the packet engine. Each end reads and writes exactly one whole IP
// packet per call, so packet boundaries survive the trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-netstack/buffer_pool.h"
#include "qv-netstack/io_error.h"

namespace qv::device {

// One raw IP packet (IPv4 or IPv6, no link-layer header).
using Packet = std::vector<std::uint8_t>;

class ReadHalf;
class WriteHalf;

// One end of the pipe. Moved, never copied; dropping it ends the peer's reading (once its queue is
// empty) and makes the peer's writes fail.
class PacketDevice {
 public:
  PacketDevice(PacketDevice&&) noexcept = default;
  PacketDevice& operator=(PacketDevice&&) noexcept = default;

  // Waits for the next packet and copies as much of it as fits into `buf`; the rest of that packet is
  // discarded. 0 bytes: the peer is gone and everything it sent has been read (an empty packet reads
  // the same). Never fails.
  async::awaitable<qv::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf);
  // Sends `data` as one packet, waiting while the channel is full. Fails with BrokenPipe "packet
  // channel closed" once the peer's receiving side is gone, and for every write after that.
  async::awaitable<qv::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> data);
  // The same without copies: the next packet itself (none at the end of the stream), and a packet handed
  // over as it is. Both ends share one pool of packet buffers, which `read` and `write` use too.
  // `spin`: look for a packet a little while before sleeping, for a caller with a thread of its own.
  async::awaitable<std::optional<Packet>> read_packet(bool spin = false);
  // The next packet if one waits; none when none does (or the stream has ended).
  std::optional<Packet> try_read_packet() { return rx_.try_recv(); }
  async::awaitable<qv::expected<std::size_t, IoError>> write_packet(Packet packet);
  const netstack::BufferPoolRef& pool() const { return pool_; }
  // Do nothing: the peer learns of the end only when this end is dropped.
  qv::expected<void, IoError> flush() { return {}; }
  qv::expected<void, IoError> shutdown() { return {}; }

  // A read half and a write half that share this end; it is dropped when both are gone.
  static std::pair<ReadHalf, WriteHalf> split(PacketDevice device);

 private:
  friend std::pair<PacketDevice, PacketDevice> pair(std::size_t capacity);
  PacketDevice(async::Sender<Packet> tx, async::Receiver<Packet> rx, netstack::BufferPoolRef pool)
      : tx_(std::move(tx)), rx_(std::move(rx)), pool_(std::move(pool)) {}

  async::Sender<Packet> tx_;
  async::Receiver<Packet> rx_;
  std::optional<Packet> try_read_spinning();

  netstack::BufferPoolRef pool_;
  bool closed_ = false;  // the peer's receiving side was found gone
};

// Packet buffers: room for a packet of the usual MTU; enough kept for a few full batches in flight.
inline constexpr std::size_t kPacketReserve = 2048;
inline constexpr std::size_t kPacketsKept = 512;

// Two connected ends: the first sends to the second and the other way round, each channel holding
// max(1, capacity) packets.
std::pair<PacketDevice, PacketDevice> pair(std::size_t capacity);

IoError channel_closed();  // BrokenPipe "packet channel closed"

// Reading and writing touch different channels of the end, so the halves need no lock between them.
class ReadHalf {
 public:
  async::awaitable<qv::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) { return d_->read(buf); }
  async::awaitable<std::optional<Packet>> read_packet(bool spin = false) { return d_->read_packet(spin); }
  std::optional<Packet> try_read_packet() { return d_->try_read_packet(); }
  const netstack::BufferPoolRef& pool() const { return d_->pool(); }

 private:
  friend class PacketDevice;
  explicit ReadHalf(std::shared_ptr<PacketDevice> d) : d_(std::move(d)) {}
  std::shared_ptr<PacketDevice> d_;
};

class WriteHalf {
 public:
  async::awaitable<qv::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> data) {
    return d_->write(data);
  }
  async::awaitable<qv::expected<std::size_t, IoError>> write_packet(Packet packet) {
    return d_->write_packet(std::move(packet));
  }
  const netstack::BufferPoolRef& pool() const { return d_->pool(); }
  qv::expected<void, IoError> shutdown() { return d_->shutdown(); }

 private:
  friend class PacketDevice;
  explicit WriteHalf(std::shared_ptr<PacketDevice> d) : d_(std::move(d)) {}
  std::shared_ptr<PacketDevice> d_;
};

}  // namespace qv::device
