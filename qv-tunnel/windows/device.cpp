#include "qv-tunnel/windows/device.h"

#include <random>

#include "qv-base/log.h"
#include "qv-tunnel/windows/os_api.h"

namespace qv::wintun {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "qv_platform::windows::device";

// Races `work` against the token's cancellation, polled in random order: true when the work finished
// first, with its value in `out`.
template <class T>
async::awaitable<bool> unless_cancelled(async::awaitable<T> work, const async::CancellationToken& token, T& out) {
  thread_local std::minstd_rand coin{std::random_device{}()};
  if (coin() & 1) {
    auto r = co_await (std::move(work) || token.cancelled());
    if (r.index() != 0) co_return false;
    out = std::move(std::get<0>(r));
  } else {
    auto r = co_await (token.cancelled() || std::move(work));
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
  for (;;) {
    if (token.is_cancelled()) co_return;
    auto received = receive_packet(*session);
    if (!received) {
      QV_WARN(kTarget, "wintun receive ended: {}", received.error().text());
      token.cancel();
      co_return;
    }
    if (!received->has_value()) {
      if (WaitForSingleObject(ready, kReceiveWaitMs) == WAIT_FAILED) {
        QV_WARN(kTarget, "waiting for wintun packets failed: {}", os::last_os_error().text());
        token.cancel();
        co_return;
      }
      continue;
    }
    const Packet& packet = **received;
    // An empty packet would reach the engine as a zero-byte read, which means the end of the stream
    // there; nothing useful is lost by skipping it.
    if (packet.empty()) continue;
    IoResult written = qv::unexpected(IoError(IoErrorKind::Other));
    // Most packets find room at once: only a hand-over that has to wait is raced against the token (a
    // race costs two coroutines and a waiter on the token per packet).
    if (auto at_once = out.try_write(packet)) {
      written = std::move(*at_once);
    } else if (!co_await unless_cancelled<IoResult>(out.write(packet), token, written)) {
      co_return;
    }
    if (!written) co_return;  // the engine's end is gone
  }
}

async::awaitable<void> send_loop(std::shared_ptr<WintunSession> session, device::ReadHalf in,
                                 async::CancellationToken token) {
  std::vector<std::uint8_t> buffer(kSendBufferSize);
  for (;;) {
    // A packet already waiting is taken without a race against the token; only a read that has to wait
    // is raced.
    if (token.is_cancelled()) co_return;
    IoResult read = qv::unexpected(IoError(IoErrorKind::Other));
    if (auto at_once = in.try_read(buffer)) {
      read = *at_once;
    } else if (!co_await unless_cancelled<IoResult>(in.read(buffer), token, read)) {
      co_return;
    }
    if (!read || *read == 0) co_return;  // the engine's end is gone
    auto sent = send_packet(*session, std::span<const std::uint8_t>(buffer.data(), *read));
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
