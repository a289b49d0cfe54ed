#include "qv-netstack/engine.h"

#include <asio/steady_timer.hpp>

#include <memory>

#include "qv-base/log.h"
#include "qv-netstack/spin.h"
#include "qv-netstack/stack.h"

namespace qv::netstack {

using async::awaitable;
using namespace async;  // awaitable operators

namespace {

constexpr std::string_view kTarget = "qv_netstack";

// The batch a wake-up by the inbound channel hands to the stack: the packet that woke it and this
// many more already queued.
constexpr std::size_t kBatchExtra = 1024;

// Waits for the shutdown token and wakes the loop, which sees the token first thing.
awaitable<void> watch_shutdown(async::CancellationToken token, Notifier loop) {
  co_await token.cancelled();
  loop.wake();
}

}  // namespace

IoError device_write_failed() { return IoError(IoErrorKind::BrokenPipe, "device write failed"); }

awaitable<qv::expected<void, IoError>> run(device::PacketDevice device, EngineConfig config) {
  if (config.mtu < 1280) co_return qv::unexpected(IoError(IoErrorKind::InvalidInput, "mtu below 1280"));
  auto ex = co_await asio::this_coro::executor;
  auto packets = device.pool();
  auto [read_half, write_half] = device::PacketDevice::split(std::move(device));
  Notifier notifier;
  auto [in_tx, in_rx] = async::channel<Inbound>(kChannelCapacity);
  auto reader = async::spawn(ex, read_pump(std::move(read_half), std::move(in_tx), notifier));
  auto [out_tx, out_rx] = async::channel<Packet>(kChannelCapacity);
  auto writer = async::spawn(ex, write_pump(std::move(out_rx), std::move(write_half)));
  // Named, not a temporary inside the co_await: g++ 12 mishandles the latter.
  EngineIo io{notifier, std::move(in_rx), std::move(out_tx), std::move(reader), std::move(writer), packets};
  async::AbortOnDrop<qv::expected<void, IoError>> loop(async::spawn(ex, run_loop(std::move(io), std::move(config))));
  auto ended = co_await loop.handle().join();
  if (!ended) co_return qv::unexpected(IoError(IoErrorKind::Other, ended.error().text()));
  co_return *ended;
}

awaitable<qv::expected<void, IoError>> run_loop(EngineIo io, EngineConfig config) {
  auto ex = co_await asio::this_coro::executor;
  async::CancellationToken engine_token = config.shutdown.child_token();
  Notifier notifier = io.notifier;
  auto stack = std::make_unique<stack::Stack>(config, io.outbound, engine_token, ex, notifier);
  if (io.packets) stack->set_packet_pool(io.packets);
  asio::steady_timer timer(ex);
  notifier.attach(timer, ex);
  async::AbortOnDrop<void> watch(async::spawn(ex, watch_shutdown(config.shutdown, notifier)));
  qv::expected<void, IoError> result;

  // Hands the packet that woke the loop and up to 1024 more to the stack; kStop (with `result` set) at
  // an error item.
  enum class Wake { kStop, kPoll };
  auto take_batch = [&](Inbound first) -> Wake {
    if (auto* e = std::get_if<IoError>(&first)) {
      result = qv::unexpected(std::move(*e));
      return Wake::kStop;
    }
    stack->intake(std::move(std::get<Packet>(first)));
    for (std::size_t k = 0; k < kBatchExtra; ++k) {
      auto more = io.inbound.try_recv();
      if (!more) break;
      if (auto* e = std::get_if<IoError>(&*more)) {
        result = qv::unexpected(std::move(*e));
        return Wake::kStop;
      }
      stack->intake(std::move(std::get<Packet>(*more)));
    }
    return Wake::kPoll;
  };
  auto anything_ready = [&] {
    return config.shutdown.is_cancelled() || io.inbound.size() > 0 || io.inbound.senders_gone();
  };

  for (;;) {
    // In this order: stopping, packets, the sessions' signal, the timer.
    if (config.shutdown.is_cancelled()) break;
    if (auto first = io.inbound.try_recv()) {
      if (take_batch(std::move(*first)) == Wake::kStop) break;
    } else if (io.inbound.senders_gone()) {
      break;  // the device's read side ended
    } else if (!notifier.take()) {
      auto delay = stack->poll_delay();
      if (!delay || *delay > Duration::zero()) {
        // Under load the next packet or signal comes within microseconds: look a little while before
        // sleeping, which would cost whoever wakes the loop a post and a thread wake-up.
        if (co_await spin_yielding([&] { return notifier.pending() || anything_ready(); })) continue;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (delay) deadline = std::chrono::steady_clock::now() + *delay;
        co_await notifier.sleep(timer, deadline, anything_ready);
        continue;  // look again, in the same order
      }
    }

    stack->poll();
    bool failed = false;
    for (auto& p : stack->take_tx()) {
      if (failed) break;
      auto st = io.outbound.try_send(std::move(p));
      if (st == async::SendStatus::Ok) continue;
      if (st == async::SendStatus::Full) {
        // Wait for room, unless the engine is told to stop meanwhile.
        auto r = co_await (io.outbound.send(std::move(p)) || config.shutdown.cancelled());
        if (r.index() == 1) break;
        if (std::get<0>(r)) continue;
      }
      result = qv::unexpected(device_write_failed());
      failed = true;
    }
    if (failed || config.shutdown.is_cancelled()) break;
  }
  notifier.detach();

  // Stop: reset every guest connection, hand over what fits, end the sessions and the pumps.
  stack->abort_all();
  for (auto& p : stack->take_tx()) io.outbound.try_send(std::move(p));
  engine_token.cancel();
  stack.reset();
  io.outbound.reset();
  io.read_pump.abort();
  auto ended = co_await async::timeout(config.stop_grace, io.write_pump.join());
  if (!ended) {
    io.write_pump.abort();
  } else if (*ended && !**ended && result) {
    QV_DEBUG(kTarget, "device write failed while stopping");
  }
  co_return result;
}

}  // namespace qv::netstack
