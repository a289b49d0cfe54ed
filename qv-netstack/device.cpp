#include "qv-netstack/device.h"

#include <algorithm>
#include <cstring>

namespace qv::device {

namespace detail {

// The ring's indices count up and are compared by difference, so they never need to wrap. A side that
// is about to sleep raises its flag and then looks at the other side's index once more (under `mu_`);
// the other side moves its index and then looks at the flag. Both in sequentially consistent order, so
// at least one of them sees the other: either the sleeper finds the packet (or the room), or the other
// side finds the flag and wakes it.
Pipe::Pipe(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)), slots_(capacity_) {}

void Pipe::wake(async::detail::WaitList& list, std::atomic<bool>& flag) {
  async::detail::Wakeups woken;
  std::lock_guard lk(mu_);
  flag.store(false, std::memory_order_relaxed);
  woken.take_all(list);
}

async::SendStatus Pipe::try_push(Packet&& packet, bool more_follow) {
  if (reader_gone_.load(std::memory_order_acquire)) return async::SendStatus::Closed;
  async::SendStatus st = async::SendStatus::Ok;
  bool wake_now = true;
  {
    std::lock_guard lk(write_mu_);
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) >= capacity_) {
      // A reader left asleep for packets still to come must take these before the writer can wait.
      st = async::SendStatus::Full;
      unannounced_ = 0;
    } else {
      slots_[t % capacity_] = std::move(packet);
      tail_.store(t + 1, std::memory_order_seq_cst);
      wake_now = !more_follow || ++unannounced_ >= kWakeEvery;
      if (wake_now) unannounced_ = 0;
    }
  }
  if (wake_now && reader_waits_.load(std::memory_order_seq_cst)) wake(readers_, reader_waits_);
  return st;
}

void Pipe::wake_reader() {
  {
    std::lock_guard lk(write_mu_);
    // Nothing left unannounced: the reader was woken for every packet it has, or has them already. An
    // idle packet thread calls this each time it finds nothing to read, and must not wake the engine then.
    if (unannounced_ == 0) return;
    unannounced_ = 0;
  }
  if (reader_waits_.load(std::memory_order_seq_cst)) wake(readers_, reader_waits_);
}

async::awaitable<bool> Pipe::push(Packet packet) {
  auto self = shared_from_this();
  for (;;) {
    async::SendStatus st = try_push(std::move(packet));
    if (st != async::SendStatus::Full) co_return st == async::SendStatus::Ok;
    co_await async::detail::wait_until(self, mu_, writers_, [&] {
      writer_waits_.store(true, std::memory_order_seq_cst);
      return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_seq_cst) < capacity_ ||
             reader_gone_.load(std::memory_order_seq_cst);
    });
  }
}

std::optional<Packet> Pipe::try_pop() {
  std::optional<Packet> packet;
  {
    std::lock_guard lk(read_mu_);
    const std::size_t h = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) == h) return std::nullopt;
    packet = std::move(slots_[h % capacity_]);
    head_.store(h + 1, std::memory_order_seq_cst);
  }
  if (writer_waits_.load(std::memory_order_seq_cst)) wake(writers_, writer_waits_);
  return packet;
}

std::size_t Pipe::try_pop_some(std::vector<Packet>& out, std::size_t max) {
  std::size_t n = 0;
  {
    std::lock_guard lk(read_mu_);
    const std::size_t h = head_.load(std::memory_order_relaxed);
    n = std::min(max, tail_.load(std::memory_order_acquire) - h);
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(slots_[(h + i) % capacity_]));
    if (n > 0) head_.store(h + n, std::memory_order_seq_cst);
  }
  if (n > 0 && writer_waits_.load(std::memory_order_seq_cst)) wake(writers_, writer_waits_);
  return n;
}

async::awaitable<std::optional<Packet>> Pipe::pop() {
  auto self = shared_from_this();
  for (;;) {
    if (auto packet = try_pop()) co_return packet;
    if (writer_gone_.load(std::memory_order_seq_cst)) co_return try_pop();  // what came just before the end
    co_await async::detail::wait_until(self, mu_, readers_, [&] {
      reader_waits_.store(true, std::memory_order_seq_cst);
      return tail_.load(std::memory_order_seq_cst) != head_.load(std::memory_order_relaxed) ||
             writer_gone_.load(std::memory_order_seq_cst);
    });
    // Safe to lose a race: a wait that was asked to stop takes nothing.
    if (co_await async::detail::cancelled_here()) async::detail::throw_aborted();
  }
}

void Pipe::close_writer() {
  writer_gone_.store(true, std::memory_order_seq_cst);
  wake(readers_, reader_waits_);
}

void Pipe::close_reader() {
  reader_gone_.store(true, std::memory_order_seq_cst);
  wake(writers_, writer_waits_);
}

}  // namespace detail

std::pair<PacketDevice, PacketDevice> pair(std::size_t capacity) {
  auto one = std::make_shared<detail::Pipe>(capacity);
  auto two = std::make_shared<detail::Pipe>(capacity);
  auto pool = std::make_shared<netstack::BufferPool>(kPacketReserve, kPacketsKept);
  return {PacketDevice(one, two, pool), PacketDevice(two, one, pool)};
}

namespace {
constexpr std::size_t kSpareBatch = 32;
}  // namespace

IoError channel_closed() { return IoError(IoErrorKind::BrokenPipe, "packet channel closed"); }

Packet PacketDevice::copy_of(std::span<const std::uint8_t> data) {
  Packet packet = [&] {
    std::lock_guard lk(*spares_mu_);
    if (spares_.empty()) pool_->take_some(spares_, kSpareBatch);
    if (spares_.empty()) return pool_->take();  // none waits: a new buffer
    Packet spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
  }();
  packet.assign(data.begin(), data.end());
  return packet;
}

std::size_t PacketDevice::copy_out(Packet packet, std::span<std::uint8_t> buf) {
  std::size_t n = std::min(packet.size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), packet.data(), n);
  pool_->give(std::move(packet));
  return n;
}

async::awaitable<qv::expected<std::size_t, IoError>> PacketDevice::read(std::span<std::uint8_t> buf) {
  auto packet = co_await rx_->pop();
  if (!packet) co_return std::size_t{0};
  co_return copy_out(std::move(*packet), buf);
}

async::awaitable<std::optional<Packet>> PacketDevice::read_packet() { co_return co_await rx_->pop(); }

async::awaitable<qv::expected<std::size_t, IoError>> PacketDevice::write(std::span<const std::uint8_t> data) {
  if (closed_) co_return qv::unexpected(channel_closed());
  co_return co_await write_packet(copy_of(data));
}

async::awaitable<qv::expected<std::size_t, IoError>> PacketDevice::write_packet(Packet packet) {
  const std::size_t size = packet.size();
  async::SendStatus st = try_write_packet(std::move(packet));
  if (st == async::SendStatus::Ok) co_return size;
  if (st == async::SendStatus::Full && co_await tx_->push(std::move(packet))) co_return size;
  closed_ = true;
  co_return qv::unexpected(channel_closed());
}

async::SendStatus PacketDevice::try_write_packet(Packet&& packet, bool more_follow) {
  if (closed_) return async::SendStatus::Closed;
  async::SendStatus st = tx_->try_push(std::move(packet), more_follow);
  if (st == async::SendStatus::Closed) closed_ = true;
  return st;
}

std::optional<Packet> PacketBatch::try_next() {
  if (next_ == taken_.size()) {
    taken_.clear();
    next_ = 0;
    if (half_.try_read_packets(taken_, kReadBatch) == 0) return std::nullopt;
  }
  return std::move(taken_[next_++]);
}

async::awaitable<std::optional<Packet>> PacketBatch::next() {
  if (auto packet = try_next()) co_return packet;
  give_back();  // the buffers go home before this thread sleeps
  co_return co_await half_.read_packet();
}

void PacketBatch::done(Packet&& packet) {
  used_.push_back(std::move(packet));
  if (used_.size() >= kReadBatch) give_back();
}

void PacketBatch::give_back() {
  if (used_.empty()) return;
  half_.pool()->give_all(used_);
  used_.clear();
}

std::pair<ReadHalf, WriteHalf> PacketDevice::split(PacketDevice device) {
  auto shared = std::make_shared<PacketDevice>(std::move(device));
  return {ReadHalf(shared), WriteHalf(shared)};
}

}  // namespace qv::device
