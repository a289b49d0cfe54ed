#include "qv-tunnel/windows/device.h"

#include <algorithm>
#include <random>

#include "qv-base/log.h"
#include "qv-tunnel/windows/os_api.h"

namespace qv::wintun {

namespace {

constexpr std::string_view kTarget = "qv_platform::windows::device";

// Decides a race between two things that are ready at once.
bool coin() {
  thread_local std::minstd_rand coin{std::random_device{}()};
  return coin() & 1;
}

// Races `work` against the token's cancellation, polled in random order: true when the work finished
// first, with its value in `out`. Each race starts two tasks on the runtime: the loops use it only when
// they have to wait.
template <class T>
async::awaitable<bool> unless_cancelled(async::awaitable<T> work, const async::CancellationToken& token, T& out) {
  if (coin()) {
    auto r = co_await async::either(std::move(work), token.cancelled());
    if (r.index() != 0) co_return false;
    out = std::move(std::get<0>(r));
  } else {
    auto r = co_await async::either(token.cancelled(), std::move(work));
    if (r.index() != 1) co_return false;
    out = std::move(std::get<1>(r));
  }
  co_return true;
}

using IoResult = qv::expected<std::size_t, IoError>;

// Runs one loop to its end on a current-thread runtime, then releases the runtime, the session reference
// and the token clone, in that order. A fault that unwinds the loop ends only this thread.
template <class Half, class Loop>
void run_thread(std::unique_ptr<asio::io_context> runtime, std::shared_ptr<WintunSession> session, Half half,
                async::CancellationToken token, Loop loop) {
  try {
    auto task = async::spawn(runtime->get_executor(), loop(session, std::move(half), token));
    runtime->run();
  } catch (...) {
  }
  runtime.reset();
  session.reset();
}

}  // namespace

qv::expected<std::thread, IoError> start_named_thread(const char* name, std::move_only_function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      async::set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return qv::unexpected(IoError::from_error_code(e.code()));
  }
}

async::awaitable<void> receive_loop(std::shared_ptr<WintunSession> session, device::WriteHalf out,
                                    async::CancellationToken token) {
  HANDLE ready = session->fns().GetReadWaitEvent(session->handle());
  // The next packet is copied out of the ring straight into a buffer of the device's pool, the one copy
  // it takes on its way to the engine; an empty ring leaves the buffer for the next one.
  device::Packet item;
  for (;;) {
    if (token.is_cancelled()) co_return;
    if (item.capacity() == 0) item = out.copy_of({});
    auto received = receive_packet(*session, item);
    if (!received) {
      QV_WARN(kTarget, "wintun receive ended: {}", received.error().text());
      token.cancel();
      co_return;
    }
    if (!*received) {
      out.wake_reader();  // the engine takes what this burst brought, now that the ring is empty
      if (WaitForSingleObject(ready, kReceiveWaitMs) == WAIT_FAILED) {
        QV_WARN(kTarget, "waiting for wintun packets failed: {}", os::last_os_error().text());
        token.cancel();
        co_return;
      }
      continue;
    }
    // An empty packet would reach the engine as a zero-byte read, which means the end of the stream
    // there; nothing useful is lost by skipping it.
    if (item.empty()) continue;
    // The token was looked at just now, so a hand-over that finds room goes straight in; only a full
    // channel makes the loop wait, racing the token. The engine is woken once for a burst (when the ring
    // is empty, or every few dozen packets), not once a packet.
    async::SendStatus st = out.try_write_packet(std::move(item), true);
    if (st == async::SendStatus::Ok) continue;
    if (st == async::SendStatus::Closed) co_return;  // the engine's end is gone
    IoResult written = qv::unexpected(IoError(IoErrorKind::Other));
    if (!co_await unless_cancelled<IoResult>(out.write_packet(std::move(item)), token, written)) co_return;
    if (!written) co_return;  // the engine's end is gone
  }
}

async::awaitable<void> send_loop(std::shared_ptr<WintunSession> session, device::ReadHalf in,
                                 async::CancellationToken token) {
  // What the engine produced is taken a batch at a time, so an engine waiting for room is woken once a
  // batch, and the buffers go back to the pool a batch at a time.
  device::PacketBatch batch(in);
  for (;;) {
    // A packet that waits already is taken without a race; only an empty channel makes the loop wait,
    // racing the token.
    std::optional<device::Packet> packet = batch.try_next();
    if (packet) {
      if (token.is_cancelled() && coin()) co_return;  // both ready: either may win
    } else {
      if (!co_await unless_cancelled<std::optional<device::Packet>>(batch.next(), token, packet)) co_return;
      if (!packet) co_return;  // the engine's end is gone
    }
    const std::size_t n = std::min(packet->size(), kSendBufferSize);
    if (n == 0) {
      // The engine's end going away shows as the channel's end above, not as an empty packet: an empty
      // one is a packet Wintun would refuse anyway.
      batch.done(std::move(*packet));
      continue;
    }
    // Wintun copies the packet into its ring, so it goes straight from the engine's buffer.
    auto sent = send_packet(*session, std::span<const std::uint8_t>(packet->data(), n));
    batch.done(std::move(*packet));
    if (sent) continue;
    // A full ring or a packet Wintun refuses costs that packet only.
    if (sent.error().os_code() == static_cast<int>(kErrorBufferOverflow) ||
        sent.error().kind() == IoErrorKind::InvalidInput) {
      continue;
    }
    QV_WARN(kTarget, "wintun send ended: {}", sent.error().text());
    token.cancel();
    co_return;
  }
}

qv::expected<std::pair<device::PacketDevice, DeviceThreads>, IoError> start_threads(
    std::shared_ptr<WintunSession> session, async::CancellationToken token, const ThreadStarter& start_thread) {
  auto [engine_end, threads_end] = device::pair(1024);
  auto [read_half, write_half] = device::PacketDevice::split(std::move(threads_end));

  std::unique_ptr<asio::io_context> receive_runtime, send_runtime;
  try {
    receive_runtime = std::make_unique<asio::io_context>(1);
    send_runtime = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    return qv::unexpected(IoError(IoErrorKind::Other, e.what()));
  }

  DeviceThreads threads;
  auto receive = start_thread("wintun-receive", [rt = std::move(receive_runtime), s = session,
                                                 half = std::move(write_half), t = token]() mutable {
    run_thread(std::move(rt), std::move(s), std::move(half), std::move(t), receive_loop);
  });
  if (!receive) return qv::unexpected(std::move(receive.error()));
  threads.receive = std::move(*receive);

  auto send = start_thread("wintun-send", [rt = std::move(send_runtime), s = std::move(session),
                                           half = std::move(read_half), t = token]() mutable {
    run_thread(std::move(rt), std::move(s), std::move(half), std::move(t), send_loop);
  });
  if (!send) {
    token.cancel();
    threads.receive.join();
    return qv::unexpected(std::move(send.error()));
  }
  threads.send = std::move(*send);
  return std::pair<device::PacketDevice, DeviceThreads>(std::move(engine_end), std::move(threads));
}

void join_threads(DeviceThreads& threads) {
  if (threads.receive.joinable()) threads.receive.join();
  if (threads.send.joinable()) threads.send.join();
}

}  // namespace qv::wintun
