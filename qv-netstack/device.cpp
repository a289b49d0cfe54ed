#include "qv-netstack/device.h"

#include <algorithm>
#include <cstring>

#include "qv-netstack/spin.h"

namespace qv::device {

std::pair<PacketDevice, PacketDevice> pair(std::size_t capacity) {
  auto [tx1, rx1] = async::channel<Packet>(std::max<std::size_t>(1, capacity));
  auto [tx2, rx2] = async::channel<Packet>(std::max<std::size_t>(1, capacity));
  auto pool = std::make_shared<netstack::BufferPool>(kPacketReserve, kPacketsKept);
  return {PacketDevice(std::move(tx1), std::move(rx2), pool), PacketDevice(std::move(tx2), std::move(rx1), pool)};
}

IoError channel_closed() { return IoError(IoErrorKind::BrokenPipe, "packet channel closed"); }

std::optional<Packet> PacketDevice::try_read_spinning() {
  std::optional<Packet> packet = rx_.try_recv();
  if (!packet) netstack::spin_until([&] { return (packet = rx_.try_recv()).has_value() || rx_.senders_gone(); });
  return packet;
}

async::awaitable<qv::expected<std::size_t, IoError>> PacketDevice::read(std::span<std::uint8_t> buf) {
  // The packet threads read here, each on a thread of its own: a short spin saves the engine a wake-up
  // of this thread per packet under load.
  auto packet = try_read_spinning();
  if (!packet) packet = co_await rx_.recv();
  if (!packet) co_return std::size_t{0};
  std::size_t n = std::min(packet->size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), packet->data(), n);
  pool_->give(std::move(*packet));
  co_return n;
}

async::awaitable<std::optional<Packet>> PacketDevice::read_packet(bool spin) {
  auto packet = spin ? try_read_spinning() : try_read_packet();
  if (!packet) packet = co_await rx_.recv();
  co_return packet;
}

async::awaitable<qv::expected<std::size_t, IoError>> PacketDevice::write(std::span<const std::uint8_t> data) {
  if (closed_ || tx_.is_closed()) {
    closed_ = true;
    co_return qv::unexpected(channel_closed());
  }
  co_return co_await write_packet(pool_->copy_of(data));
}

async::awaitable<qv::expected<std::size_t, IoError>> PacketDevice::write_packet(Packet packet) {
  if (closed_ || tx_.is_closed()) {
    closed_ = true;
    co_return qv::unexpected(channel_closed());
  }
  std::size_t size = packet.size();
  if (tx_.try_send(std::move(packet)) == async::SendStatus::Ok) co_return size;
  bool sent = co_await tx_.send(std::move(packet));
  if (!sent) {
    closed_ = true;
    co_return qv::unexpected(channel_closed());
  }
  co_return size;
}

std::pair<ReadHalf, WriteHalf> PacketDevice::split(PacketDevice device) {
  auto shared = std::make_shared<PacketDevice>(std::move(device));
  return {ReadHalf(shared), WriteHalf(shared)};
}

}  // namespace qv::device
