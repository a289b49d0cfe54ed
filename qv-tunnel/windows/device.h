// The packet threads: "wintun-receive" carries what Windows sends into the adapter to the packet engine,
// "wintun-send" carries what the engine produces back into the adapter. Each runs one loop on a
// single-threaded runtime of its own; both share the tunnel's cancellation token with the engine's
// thread: any of them that fails cancels it, and a cancelled token ends them all.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-netstack/device.h"
#include "qv-netstack/io_error.h"
#include "qv-tunnel/windows/wintun.h"

namespace qv::wintun {

struct DeviceThreads {
  std::thread receive;
  std::thread send;
};

// Starts a named thread running `body`; the thread starter of the system, replaceable in tests.
using ThreadStarter =
    std::function<qv::expected<std::thread, IoError>(const char* name, std::move_only_function<void()> body)>;
qv::expected<std::thread, IoError> start_named_thread(const char* name, std::move_only_function<void()> body);

// Builds the packet device pair (1024 packets each way) and starts both threads on one end; the other
// end, for the engine, is returned with the threads. On failure no thread is left running (a started
// receive thread is stopped through the token and joined).
qv::expected<std::pair<device::PacketDevice, DeviceThreads>, IoError> start_threads(
    std::shared_ptr<WintunSession> session, async::CancellationToken token,
    const ThreadStarter& start_thread = start_named_thread);

// Waits for the receive thread, then the send thread.
void join_threads(DeviceThreads& threads);

inline constexpr DWORD kReceiveWaitMs = 100;
inline constexpr std::size_t kSendBufferSize = 65535;

async::awaitable<void> receive_loop(std::shared_ptr<WintunSession> session, device::WriteHalf out,
                                    async::CancellationToken token);
async::awaitable<void> send_loop(std::shared_ptr<WintunSession> session, device::ReadHalf in,
                                 async::CancellationToken token);

}  // namespace qv::wintun
