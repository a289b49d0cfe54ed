// The packet device: an in-memory pipe of two crossed bounded packet channels that joins the packet
// threads of the tunnel backend to the packet engine. Each end reads and writes exactly one whole IP
// packet per call, so packet boundaries survive the trip.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

namespace detail {
// One direction of the pipe: a ring of packet slots that one writer at a time fills and one reader
// empties without a shared lock, so that the packet thread and the engine never wait for each other
// to hand a packet over. The mutex is taken only to sleep and to wake a side that sleeps (the reader on
// an empty ring, a writer on a full one), and by writers among themselves.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  explicit Pipe(std::size_t capacity);

  // Queues `packet` if there is room: Ok, Full (`packet` is left with the caller) or Closed. With
  // `more_follow` a sleeping reader is left asleep for now (see PacketDevice::try_write_packet).
  async::SendStatus try_push(Packet&& packet, bool more_follow = false);
  // Wakes the reader if it sleeps and packets were queued with `more_follow` since it was last woken.
  void wake_reader();
  // Waits for room; false when the reader is gone (the packet is dropped).
  async::awaitable<bool> push(Packet packet);
  // The next packet if one waits.
  std::optional<Packet> try_pop();
  // Up to `max` waiting packets appended to `out`; how many. A waiting writer is woken once for all.
  std::size_t try_pop_some(std::vector<Packet>& out, std::size_t max);
  // The next packet; none once the writer is gone and the ring is empty.
  async::awaitable<std::optional<Packet>> pop();
  void close_writer();  // the sending end is gone: the reader sees the end once the ring is empty
  void close_reader();  // the receiving end is gone: writes fail from now on

 private:
  const std::size_t capacity_;
  std::vector<Packet> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};  // the reader's next slot (counts up, never wraps)
  alignas(64) std::atomic<std::size_t> tail_{0};  // the writer's next slot
  alignas(64) std::atomic<bool> reader_waits_{false};
  std::atomic<bool> writer_waits_{false};
  std::atomic<bool> writer_gone_{false};
  std::atomic<bool> reader_gone_{false};
  std::mutex write_mu_;          // writers one at a time
  std::size_t unannounced_ = 0;  // packets queued since the sleeping reader was last woken (under write_mu_)
  std::mutex read_mu_;           // readers one at a time
  std::mutex mu_;                // the wait lists
  async::detail::WaitList readers_;
  async::detail::WaitList writers_;
  void wake(async::detail::WaitList& list, std::atomic<bool>& flag);
};

// The sending or the receiving side of a pipe, closing it when dropped (not when moved from).
template <bool Writer>
class PipeEnd {
 public:
  explicit PipeEnd(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  PipeEnd(PipeEnd&&) noexcept = default;
  PipeEnd& operator=(PipeEnd&& o) noexcept {
    if (this != &o) {
      close();
      p_ = std::move(o.p_);
    }
    return *this;
  }
  ~PipeEnd() { close(); }
  Pipe* operator->() const { return p_.get(); }

 private:
  void close() {
    if (!p_) return;
    if constexpr (Writer)
      p_->close_writer();
    else
      p_->close_reader();
    p_.reset();
  }
  std::shared_ptr<Pipe> p_;
};
}  // namespace detail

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
  async::awaitable<std::optional<Packet>> read_packet();
  // The next packet if one waits; none when none does (or the stream has ended).
  std::optional<Packet> try_read_packet() { return rx_->try_pop(); }
  // Up to `max` waiting packets at once, appended to `out`; how many (0 when none waits). A writer
  // waiting for room is woken once for the lot instead of once a packet.
  std::size_t try_read_packets(std::vector<Packet>& out, std::size_t max) { return rx_->try_pop_some(out, max); }
  async::awaitable<qv::expected<std::size_t, IoError>> write_packet(Packet packet);
  // Hands `packet` over only if there is room now: Ok, Full (`packet` is left with the caller) or Closed.
  // `more_follow`: the caller has further packets at hand and hands them over next, so a reader that
  // sleeps is woken once for the lot (at wake_reader(), or after kWakeEvery of them) rather than once a
  // packet; a full channel wakes it at once.
  async::SendStatus try_write_packet(Packet&& packet, bool more_follow = false);
  // Wakes the peer's reader for what was handed over with `more_follow` (nothing when nothing was).
  void wake_reader() { tx_->wake_reader(); }
  const netstack::BufferPoolRef& pool() const { return pool_; }
  // A packet to write holding a copy of `data`, in a buffer from the pool.
  Packet copy_of(std::span<const std::uint8_t> data);
  // Do nothing: the peer learns of the end only when this end is dropped.
  qv::expected<void, IoError> flush() { return {}; }
  qv::expected<void, IoError> shutdown() { return {}; }

  // A read half and a write half that share this end; it is dropped when both are gone.
  static std::pair<ReadHalf, WriteHalf> split(PacketDevice device);

 private:
  friend std::pair<PacketDevice, PacketDevice> pair(std::size_t capacity);
  PacketDevice(std::shared_ptr<detail::Pipe> tx, std::shared_ptr<detail::Pipe> rx, netstack::BufferPoolRef pool)
      : tx_(std::move(tx)), rx_(std::move(rx)), pool_(std::move(pool)) {}

  detail::PipeEnd<true> tx_;
  detail::PipeEnd<false> rx_;
  std::size_t copy_out(Packet packet, std::span<std::uint8_t> buf);  // gives the packet back to the pool

  netstack::BufferPoolRef pool_;
  // Buffers for `copy_of`, taken from the pool a batch at a time: the pool's lock is shared with the
  // other end and the engine, this one only with other writers of this end.
  std::unique_ptr<std::mutex> spares_mu_ = std::make_unique<std::mutex>();
  std::vector<Packet> spares_;
  bool closed_ = false;  // the peer's receiving side was found gone
};

// Packet buffers: room for a packet of the usual MTU; enough kept for a few full batches in flight.
inline constexpr std::size_t kPacketReserve = 2048;
inline constexpr std::size_t kPacketsKept = 512;
// A writer that hands packets over with `more_follow` wakes a sleeping reader at least this often, so
// that a long burst is picked up while it is still being written: one stream up lost a sixth of its
// speed waiting for 64 packets at a time, and gained nothing in CPU.
inline constexpr std::size_t kWakeEvery = 16;
// What a PacketBatch takes at once.
inline constexpr std::size_t kReadBatch = 32;

// Two connected ends: the first sends to the second and the other way round, each channel holding
// max(1, capacity) packets.
std::pair<PacketDevice, PacketDevice> pair(std::size_t capacity);

IoError channel_closed();  // BrokenPipe "packet channel closed"

// Reading and writing touch different channels of the end, so the halves need no lock between them.
class ReadHalf {
 public:
  async::awaitable<qv::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) { return d_->read(buf); }
  async::awaitable<std::optional<Packet>> read_packet() { return d_->read_packet(); }
  std::optional<Packet> try_read_packet() { return d_->try_read_packet(); }
  std::size_t try_read_packets(std::vector<Packet>& out, std::size_t max) { return d_->try_read_packets(out, max); }
  const netstack::BufferPoolRef& pool() const { return d_->pool(); }

 private:
  friend class PacketDevice;
  explicit ReadHalf(std::shared_ptr<PacketDevice> d) : d_(std::move(d)) {}
  std::shared_ptr<PacketDevice> d_;
};

// What a packet thread reads from its end of the device. The packets waiting are taken a batch at a time,
// so that an engine waiting for room is woken once a batch rather than once a packet, and the buffers of
// the packets written out go back to the pool a batch at a time. One thread uses it.
class PacketBatch {
 public:
  explicit PacketBatch(ReadHalf& half) : half_(half) {}
  ~PacketBatch() { give_back(); }
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;

  // The next packet if one waits.
  std::optional<Packet> try_next();
  // The next packet, waiting for one; none once the peer is gone and everything has been read.
  async::awaitable<std::optional<Packet>> next();
  // A packet that has been written out: its buffer goes back to the pool with the others.
  void done(Packet&& packet);

 private:
  void give_back();
  ReadHalf& half_;
  std::vector<Packet> taken_;
  std::size_t next_ = 0;
  std::vector<Packet> used_;
};

class WriteHalf {
 public:
  async::awaitable<qv::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> data) {
    return d_->write(data);
  }
  async::awaitable<qv::expected<std::size_t, IoError>> write_packet(Packet packet) {
    return d_->write_packet(std::move(packet));
  }
  async::SendStatus try_write_packet(Packet&& packet, bool more_follow = false) {
    return d_->try_write_packet(std::move(packet), more_follow);
  }
  void wake_reader() { d_->wake_reader(); }
  Packet copy_of(std::span<const std::uint8_t> data) { return d_->copy_of(data); }
  const netstack::BufferPoolRef& pool() const { return d_->pool(); }
  qv::expected<void, IoError> shutdown() { return d_->shutdown(); }

 private:
  friend class PacketDevice;
  explicit WriteHalf(std::shared_ptr<PacketDevice> d) : d_(std::move(d)) {}
  std::shared_ptr<PacketDevice> d_;
};

}  // namespace qv::device
