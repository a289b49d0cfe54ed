// The packet engine: `netstack::run` takes one end of the packet device and turns the raw IP packets the
// guest sends into TCP and UDP flows carried as SOCKS5 sessions, and writes the packets that answer them
// back into the device. It runs until its shutdown token is cancelled, the device's read side ends or
// the device fails; then it resets every open TCP connection, stops its tasks and returns.
//
// Run it to completion on a runtime of its own (the backend uses a thread "qv-netstack" with a
// two-worker runtime): everything it starts (the two device pumps, one task per TCP connection and per
// UDP flow) runs as tasks on the runtime that runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-base/stall_watch.h"
#include "qv-netstack/device.h"
#include "qv-netstack/flow.h"
#include "qv-netstack/io_error.h"
#include "qv-netstack/notifier.h"
#include "qv-netstack/tcpip/tcp.h"

namespace qv::netstack {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;
using device::Packet;

struct EngineConfig {
  Duration tcp_idle_timeout = 1800s;  // time-out of every TCP socket and idle limit of every TCP relay
  Duration udp_idle_timeout = 30s;    // idle limit of every UDP session
  SocketAddr socks_proxy;             // the SOCKS5 endpoint of every session
  std::uint16_t mtu = 1500;           // the interface MTU; below 1280 is refused
  async::CancellationToken shutdown;  // cancelling it stops the engine

  // Fixed timings, settable so tests can run them short.
  Duration socks_handshake_timeout = 10s;  // each SOCKS5 CONNECT or UDP ASSOCIATE
  Duration stop_grace = 200ms;             // how long a stop waits for the write pump to drain
  // A TCP connection about to be reset still passes on what its relay sent before it failed, but only
  // while the guest takes it: after this long without the guest taking any of it, the reset goes.
  Duration reset_linger = 5s;
  // An end read from the relay may stand for a reset that the upload's write into it has taken and not
  // yet reported, so it waits for that write's result; but at most this long: a write into a relay that
  // ended and reads nothing waits until it reads or leaves, and the end it sent must not wait with it.
  Duration end_wait = 1s;
  // A UDP flow whose association failed opens no other before this long since its attempt, doubled at
  // each further failure up to the second value; only an association that succeeds clears it.
  Duration udp_backoff_first = 1s;
  Duration udp_backoff_max = 30s;
  // UDP associations asked for at once (UDP ASSOCIATE sent, not yet answered; at least 1). Each costs the
  // relay a phone connection through usbmuxd: a flood of new flows asking all at once would queue every
  // TCP connection's own behind theirs and overrun usbmuxd's queue. With a few at a time the asking keeps
  // pace with the phone, however fast or slow it answers, and a flow asking is the last to be let go, so
  // no phone connection is half made in vain.
  std::size_t udp_setups = 8;
  // An association still unanswered after this long (a phone side that stopped answering leaves each to
  // the handshake's time limit) lets the next flow ask beside it, and goes on: once the phone answers
  // again, new flows are served then, not after every ask made into the silence has timed out. Asking
  // still keeps pace with a phone that answers, and at most `udp_setups` more ask per turn with one that
  // does not.
  Duration udp_setup_turn = 1s;
  // Keep-alive on each TCP connection's SOCKS5 stream: a relay side that its system dropped without a word
  // (its end and last bytes held back behind a guest that took nothing) is noticed within about a minute,
  // not at the idle limit.
  async::KeepAlive keep_alive{};
  tcpip::TcpConfig tcp;  // protocol timings of the stack's TCP sockets
};

// An item of the inbound packet channel: a packet, or the error that ended the device's read side.
using Inbound = std::variant<Packet, IoError>;

inline constexpr std::size_t kChannelCapacity = 1024;
inline constexpr std::size_t kReadBufferSize = 65535;

// The runtime to run the engine on: two workers named "qv-netstack-worker" that keep what they post
// (`keep_local`), and one blocking thread.
async::Runtime::Options runtime_options();

// BrokenPipe "device write failed": a packet could not be handed to the write pump.
IoError device_write_failed();

// Reads one packet per read and sends it into the inbound channel (waiting for room), waking the engine
// loop. A read error is sent as one item and ends the pump; a zero-byte read or a closed channel ends it
// without an item.
template <class ReadHalf>
async::awaitable<void> read_pump(ReadHalf half, async::Sender<Inbound> tx, Notifier loop = {}) {
  if constexpr (requires { half.try_read_packet(); }) {
    // The device's own packets are handed on as they are: no copy, no allocation. Whatever waits is
    // handed on before the pump sleeps again; the packet thread wakes it once a burst.
    for (;;) {
      std::optional<Packet> packet = half.try_read_packet();
      if (!packet) packet = co_await half.read_packet();
      if (!packet || packet->empty()) break;
      Inbound item(std::move(*packet));
      if (tx.try_send(std::move(item)) != async::SendStatus::Ok && !co_await tx.send(std::move(item))) break;
      loop.wake();
    }
  } else {
    std::vector<std::uint8_t> buf(kReadBufferSize);
    for (;;) {
      auto n = co_await half.read(buf);
      if (!n) {
        Inbound item(std::move(n.error()));
        co_await tx.send(std::move(item));
        break;
      }
      if (*n == 0) break;
      Inbound item(Packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)));
      bool sent = co_await tx.send(std::move(item));
      if (!sent) break;
      loop.wake();
    }
  }
  tx.reset();  // the channel closes (after what is queued) before the loop looks again
  loop.wake();
}

// Writes each packet of the outbound channel as one packet; once the channel is closed and drained it
// shuts the half down and ends with success; a write error ends it with that error.
template <class WriteHalf>
async::awaitable<qv::expected<void, IoError>> write_pump(async::Receiver<Packet> rx, WriteHalf half) {
  for (;;) {
    auto packet = rx.try_recv();
    if (!packet) packet = co_await rx.recv();
    if (!packet) co_return half.shutdown();
    if (packet->empty()) continue;
    if constexpr (requires { half.write_packet(std::move(*packet)); }) {
      // Handed over as it is; the device's pool takes the buffer back once the packet has been read.
      auto n = co_await half.write_packet(std::move(*packet));
      if (!n) co_return qv::unexpected(std::move(n.error()));
    } else {
      std::span<const std::uint8_t> rest(*packet);
      while (!rest.empty()) {
        auto n = co_await half.write(rest);
        if (!n) co_return qv::unexpected(std::move(n.error()));
        if (*n == 0) co_return qv::unexpected(IoError(IoErrorKind::WriteZero));
        rest = rest.subspan(*n);
      }
    }
  }
}

// The running engine. Success when `config.shutdown` was cancelled or the device's read side ended;
// InvalidInput "mtu below 1280"; the device's read error; or BrokenPipe "device write failed".
async::awaitable<qv::expected<void, IoError>> run(device::PacketDevice device, EngineConfig config);

// What the loop drives once the device is split and its pumps run: the inbound receiver, the outbound
// sender and the two pump tasks. `run` builds these; tests hand in their own.
struct EngineIo {
  Notifier notifier;  // woken by the read pump; the stack and its sessions share it
  async::Receiver<Inbound> inbound;
  async::Sender<Packet> outbound;
  async::JoinHandle<void> read_pump;
  async::JoinHandle<qv::expected<void, IoError>> write_pump;
  BufferPoolRef packets;  // the device's packet buffers, shared with the stack; none: the allocator
};
// Runs on a strand (a spawned task): the notifier posts its wake-ups there.
async::awaitable<qv::expected<void, IoError>> run_loop(EngineIo io, EngineConfig config);

}  // namespace qv::netstack
