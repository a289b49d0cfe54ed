#include "qv-netstack/engine.h"

#include <asio/steady_timer.hpp>

#include <memory>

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

awaitable<void> forever() {
  auto here = co_await asio::this_coro::executor;
  asio::steady_timer t(here, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

awaitable<void> sleep_for(std::optional<Duration> d) {
  if (!d) {
    co_await forever();
    co_return;
  }
  auto here = co_await asio::this_coro::executor;
  asio::steady_timer t(here, *d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

IoError device_write_failed() { return IoError(IoErrorKind::BrokenPipe, "device write failed"); }

awaitable<qv::expected<void, IoError>> run(device::PacketDevice device, EngineConfig config) {
  if (config.mtu < 1280) co_return qv::unexpected(IoError(IoErrorKind::InvalidInput, "mtu below 1280"));
  auto ex = co_await asio::this_coro::executor;
  auto [read_half, write_half] = device::PacketDevice::split(std::move(device));
  auto [in_tx, in_rx] = async::channel<Inbound>(kChannelCapacity);
  auto reader = async::spawn(ex, read_pump(std::move(read_half), std::move(in_tx)));
  auto [out_tx, out_rx] = async::channel<Packet>(kChannelCapacity);
  auto writer = async::spawn(ex, write_pump(std::move(out_rx), std::move(write_half)));
  // Named, not a temporary inside the co_await: g++ 12 mishandles the latter.
  EngineIo io{std::move(in_rx), std::move(out_tx), std::move(reader), std::move(writer)};
  auto result = co_await run_loop(std::move(io), std::move(config));
  co_return result;
}

awaitable<qv::expected<void, IoError>> run_loop(EngineIo io, EngineConfig config) {
  auto ex = co_await asio::this_coro::executor;
  async::CancellationToken engine_token = config.shutdown.child_token();
  auto stack = std::make_unique<stack::Stack>(config, io.outbound, engine_token, ex);
  async::Notify notify = stack->notify();
  qv::expected<void, IoError> result;

  // Hands one packet to the stack: false (with `result` set) when the run stops.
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

  for (;;) {
    // The fixed order: stopping, then packets, then the sessions' signal, then the timer.
    Wake wake = Wake::kPoll;
    if (config.shutdown.is_cancelled()) break;
    if (auto first = io.inbound.try_recv()) {
      wake = take_batch(std::move(*first));
    } else if (io.inbound.senders_gone()) {
      break;  // the device's read side ended
    } else {
      auto delay = stack->poll_delay();
      auto r = co_await (config.shutdown.cancelled() || io.inbound.ready() || notify.notified() || sleep_for(delay));
      if (config.shutdown.is_cancelled()) break;
      if (r.index() == 1 || io.inbound.size() > 0 || io.inbound.senders_gone()) {
        auto first = io.inbound.try_recv();
        if (!first) break;  // closed and empty
        wake = take_batch(std::move(*first));
      }
    }
    if (wake == Wake::kStop) break;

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
