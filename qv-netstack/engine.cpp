#include "qv-netstack/engine.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "qv-base/log.h"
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

async::Runtime::Options runtime_options() {
  // keep_local: a packet's hand-offs (read pump -> engine loop -> write pump, session task -> loop) stay
  // on the worker that has it instead of waking the other worker for each.
  return async::Runtime::Options{
      .workers = 2, .blocking_threads = 1, .thread_name = "qv-netstack-worker", .keep_local = true};
}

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

  // The stop's grace runs from the moment the loop sees the shutdown (or ends for another reason); every
  // wait of the stop ends with it.
  std::optional<std::chrono::steady_clock::time_point> stop_deadline;
  auto grace_over = [&]() -> awaitable<void> {
    if (!stop_deadline) {
      co_await config.shutdown.cancelled();
      if (!stop_deadline) stop_deadline = std::chrono::steady_clock::now() + config.stop_grace;
    }
    asio::steady_timer grace(ex, *stop_deadline);
    co_await grace.async_wait(asio::use_awaitable);
  };
  // Hands the packets to the write pump in order, waiting for room. A shutdown does not cut this short:
  // a segment dropped here would leave a gap in what the guest receives, and the guest takes a reset only
  // at the very sequence number it expects next. Only the end of the stop's grace does.
  enum class HandOver { kDone, kClosed, kGraceOver };
  auto hand_over = [&](std::vector<Packet>& packets) -> awaitable<HandOver> {
    for (auto& p : packets) {
      auto st = io.outbound.try_send(std::move(p));
      if (st == async::SendStatus::Ok) continue;
      if (st == async::SendStatus::Closed) co_return HandOver::kClosed;
      auto r = co_await async::either(io.outbound.send(std::move(p)), grace_over());
      if (r.index() == 1) co_return HandOver::kGraceOver;
      if (!std::get<0>(r)) co_return HandOver::kClosed;
    }
    co_return HandOver::kDone;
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
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (delay) deadline = std::chrono::steady_clock::now() + *delay;
        co_await notifier.sleep(timer, deadline, anything_ready);
        continue;  // look again, in the same order
      }
    }

    stack->poll();
    auto produced = stack->take_tx();
    const HandOver sent = co_await hand_over(produced);
    stack->recycle_tx(std::move(produced));
    if (sent == HandOver::kClosed) {
      result = qv::unexpected(device_write_failed());
      break;
    }
    if (sent == HandOver::kGraceOver || config.shutdown.is_cancelled()) break;
  }
  notifier.detach();
  if (!stop_deadline) stop_deadline = std::chrono::steady_clock::now() + config.stop_grace;

  // Stop: reset every guest connection behind what is already on its way (within the grace), end the
  // sessions and the pumps.
  auto tcp_tasks = stack->take_tcp_task_watch();
  stack->abort_all();
  auto resets = stack->take_tx();
  co_await hand_over(resets);
  engine_token.cancel();
  stack.reset();
  io.outbound.reset();
  io.read_pump.abort();
  // The rest of the grace for both waits: the write pump draining, then the TCP session tasks resetting
  // their relay streams. Returning earlier would leave those tasks to whoever drops the runtime.
  auto left = [&] { return std::max(Duration::zero(), *stop_deadline - std::chrono::steady_clock::now()); };
  auto ended = co_await async::timeout(left(), io.write_pump.join());
  if (!ended) {
    io.write_pump.abort();
  } else if (*ended && !**ended && result) {
    QV_DEBUG(kTarget, "device write failed while stopping");
  }
  if (left() > Duration::zero()) co_await async::timeout(left(), tcp_tasks.ready());
  co_return result;
}

}  // namespace qv::netstack
