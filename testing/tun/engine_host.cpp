#include "testing/tun/engine_host.h"

#include <poll.h>
#include <unistd.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>

#include "testing/tun/netns.h"

namespace qv::tun {

using async::awaitable;
using namespace async;  // awaitable operators

namespace {

using qv::async::kUse;

// What the kernel sends into the TUN goes into the device, as the backend's receive thread does: a packet
// that finds room is handed over at once, only a full device makes the loop wait; a TUN with nothing to
// read is waited for on the thread itself, up to 100 ms at a time so that the token is seen (the backend
// waits on Wintun's read event the same way). The engine is woken once for what one burst brought, when
// the TUN has nothing more to read, rather than once a packet.
awaitable<void> tun_to_device(int fd, device::WriteHalf wr, async::CancellationToken token) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      device::Packet item = wr.copy_of({buf.data(), static_cast<std::size_t>(n)});
      async::SendStatus st = wr.try_write_packet(std::move(item), true);
      if (st == async::SendStatus::Ok) continue;
      if (st == async::SendStatus::Closed || !co_await wr.write_packet(std::move(item))) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      wr.wake_reader();
      if (token.is_cancelled()) co_return;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    break;
  }
  token.cancel();
}

// What the engine produces goes into the TUN, as the backend's send thread does: the packets waiting are
// taken a batch at a time (an engine waiting for room is woken once a batch), and their buffers go back
// to the device's pool a batch at a time. Once the engine has returned, what it left is written and the
// loop ends, whether or not its end of the device is gone yet.
awaitable<void> device_to_tun(int fd, device::ReadHalf rd, async::CancellationToken engine_ended) {
  asio::posix::stream_descriptor tun(co_await asio::this_coro::executor, ::dup(fd));
  device::PacketBatch batch(rd);
  for (;;) {
    std::optional<device::Packet> packet = batch.try_next();
    if (!packet) {
      if (engine_ended.is_cancelled()) co_return;
      auto r = co_await async::either(batch.next(), engine_ended.cancelled());
      if (r.index() == 1) continue;
      packet = std::move(std::get<0>(r));
    }
    if (!packet || packet->empty()) co_return;  // the engine's end is gone
    for (;;) {
      ssize_t w = ::write(fd, packet->data(), packet->size());
      if (w >= 0 || (errno != EAGAIN && errno != EINTR)) break;  // a packet the kernel refuses is dropped
      co_await tun.async_wait(asio::posix::descriptor_base::wait_write, kUse);
    }
    batch.done(std::move(*packet));
  }
}

}  // namespace

EngineHost::EngineHost(int tun_fd, netstack::EngineConfig config, std::optional<std::string> engine_netns)
    : fd_(tun_fd), config_(std::move(config)), netns_(std::move(engine_netns)) {}

EngineHost::~EngineHost() {
  stop();
  ::close(fd_);
}

void EngineHost::start() {
  auto [engine_end, tun_end] = device::pair(1024);
  auto shared_end = std::make_shared<device::PacketDevice>(std::move(tun_end));
  auto token = config_.shutdown;
  // Two threads, as the backend has: one reads the TUN, the other writes it, so neither direction waits
  // for the other.
  auto [rd, wr] = device::PacketDevice::split(std::move(*shared_end));
  io_thread_ = std::thread([fd = fd_, wr = std::move(wr), token]() mutable {
    async::set_current_thread_name("tun-receive");
    asio::io_context ctx(1);
    asio::co_spawn(ctx, tun_to_device(fd, std::move(wr), token), asio::detached);
    ctx.run();
  });
  send_thread_ = std::thread([fd = fd_, rd = std::move(rd), ended = engine_ended_]() mutable {
    async::set_current_thread_name("tun-send");
    asio::io_context ctx(1);
    asio::co_spawn(ctx, device_to_tun(fd, std::move(rd), std::move(ended)), asio::detached);
    ctx.run();
  });
  auto engine_shared = std::make_shared<device::PacketDevice>(std::move(engine_end));
  engine_thread_ = std::thread([this, engine_shared] {
    async::set_current_thread_name("qv-netstack");
    std::optional<NetnsGuard> ns;
    if (netns_) ns.emplace(*netns_);
    runtime_ = std::make_unique<async::Runtime>(netstack::runtime_options());
    auto run = netstack::run(std::move(*engine_shared), config_);
    result_ = runtime_->block_on(std::move(run));
    runtime_->shutdown();
    config_.shutdown.cancel();
    engine_ended_.cancel();
    finished_ = true;
  });
}

qv::expected<void, IoError> EngineHost::stop() {
  config_.shutdown.cancel();
  if (engine_thread_.joinable()) engine_thread_.join();
  if (io_thread_.joinable()) io_thread_.join();
  if (send_thread_.joinable()) send_thread_.join();
  runtime_.reset();
  return result_.value_or(qv::expected<void, IoError>{});
}

}  // namespace qv::tun
