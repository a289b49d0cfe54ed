// TCP sessions: every TCP connection the guest opens ends in a socket of our TCP/IP stack (owned by the
// engine task) and is carried on as one SOCKS5 CONNECT by a session task (which owns the SOCKS5 stream).
// The two meet only through two bounded channels of chunks, a per-session cancellation token and the
// stack's notifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/stall_watch.h"
#include "qv-netstack/buffer_pool.h"
#include "qv-netstack/flow.h"
#include "qv-netstack/notifier.h"
#include "qv-netstack/tcpip/tcp.h"

namespace qv::tcp {

using netstack::SocketAddr;
using Duration = std::chrono::steady_clock::duration;

// A chunk message: bytes, or (empty) the end marker, after which the sender sends nothing more in that
// direction.
using Chunk = std::vector<std::uint8_t>;

inline constexpr std::size_t kChannelCapacity = 8;
inline constexpr std::size_t kChunkSize = 16384;
// One read from the relay: up to this much, sent on as chunks of at most kChunkSize.
inline constexpr std::size_t kReadSize = 4 * kChunkSize;
// While the to-engine channel is full nothing reads the relay's stream, so its reset would go unseen:
// once a chunk has waited this long for room, the stream is looked at for a reset, once per period.
inline constexpr std::chrono::milliseconds kResetWatch{500};

// Everything the session task needs; held by the record until the task starts.
struct TcpSpawn {
  async::Receiver<Chunk> rx;  // the to-session channel
  async::Sender<Chunk> tx;    // the from-session channel
  SocketAddr proxy;
  SocketAddr target;
  netstack::SessionSignal notify;  // wakes the engine loop for this session
  async::CancellationToken engine_token;
  Duration idle_limit;
  Duration handshake_timeout;
  Duration reset_linger;     // how long what the relay sent before a failed write waits for the guest
  Duration end_wait;         // how long the relay's end waits for the result of the upload's write into it
  async::Executor executor;  // where the task runs
  netstack::BufferPoolRef chunks;
  async::Sender<std::uint8_t> running;  // held for the task's life; the engine's stop waits for every one to go
  async::KeepAlive keep_alive{};        // on the SOCKS5 stream
};

// The engine's record of one connection, kept by the stack under its socket handle.
struct TcpSession {
  std::optional<Chunk> unsent;  // a chunk from the task not yet all in the socket's send buffer
  std::size_t unsent_offset = 0;
  std::optional<TcpSpawn> spawn;  // present until the task starts
  stack::FlowKey flow;
  async::Receiver<Chunk> from_session;
  async::CancellationToken session_token;  // the task cancels it to have the guest connection reset
  std::optional<async::Sender<Chunk>> to_session;
  bool remote_closed = false;          // the guest has closed its sending side
  bool eof_sent = false;               // the end marker is queued for the task
  bool closed = false;                 // the socket was closed or reset on the session's behalf
  bool lingering = false;              // a reset waits for the guest to take what was passed on first
  Duration reset_linger{};             // how long that wait may go without the guest taking anything
  Chunk spare;                         // a chunk buffer kept for reuse when the to-session channel was full
  netstack::BufferPoolRef chunks;      // chunk buffers shared with the task: taken for data, given back once used
  std::int64_t guest_data_at_us = -1;  // when the guest's data was last seen waiting (interface clock)
  std::uint64_t looked_at_pass = 0;    // the stack's last poll pass that pumped it
};

// Chunk buffers of one engine: enough for a few busy connections' channels.
inline constexpr std::size_t kChunksKept = 64;

enum class RelayOutcome { Finished, StreamError, GuestGone, Stopping, Idle };

// The last-activity instant of one session task, shared by its idle timer and both copy directions.
class Activity {
 public:
  std::chrono::steady_clock::time_point last() const {
    std::lock_guard lk(mu_);
    return at_;
  }
  void touch() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    at_ = now;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point at_ = std::chrono::steady_clock::now();
};

// A record for a connection the stack has just accepted; nothing is spawned yet.
// `running` goes into the task and is dropped when it ends.
TcpSession new_session(SocketAddr proxy, stack::FlowKey flow, Duration idle_limit, netstack::SessionSignal notify,
                       async::CancellationToken engine_token, Duration handshake_timeout, Duration reset_linger,
                       Duration end_wait, async::KeepAlive keep_alive, async::Executor executor,
                       netstack::BufferPoolRef chunks = nullptr, async::Sender<std::uint8_t> running = {});

// Moves whatever can move between the socket and the channels without waiting; starts the task once
// the socket has left SYN-RECEIVED. True when a message was queued for the task, bytes went into the
// socket, or the socket was closed or reset.
bool pump(TcpSession& session, tcpip::TcpSocket& socket);

// The session task: CONNECT through the proxy, then relay both ways until the outcome.
async::awaitable<void> session(TcpSpawn spawn, async::CancellationToken session_token);

}  // namespace qv::tcp
