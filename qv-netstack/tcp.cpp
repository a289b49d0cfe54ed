#include "qv-netstack/tcp.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <memory>

#include "qv-base/log.h"
#include "qv-netstack/socks.h"

namespace qv::tcp {

using async::awaitable;
using tcpip::TcpState;
using namespace async;  // awaitable operators

namespace {

using async::kUse;

constexpr std::string_view kTarget = "qv_netstack::tcp";

bool handshake_done(TcpState s) {
  return s != TcpState::kClosed && s != TcpState::kListen && s != TcpState::kSynSent && s != TcpState::kSynReceived;
}

bool guest_closed(TcpState s) {
  return s == TcpState::kCloseWait || s == TcpState::kClosing || s == TcpState::kLastAck || s == TcpState::kTimeWait;
}

enum class Take { kBytes, kEnd, kClosed, kEmpty };

// One message from the from-session channel without waiting.
Take take(async::Receiver<Chunk>& rx, Chunk& out) {
  auto m = rx.try_recv();
  if (!m && rx.senders_gone()) m = rx.try_recv();  // a last message sent just before the task ended
  if (!m) return rx.senders_gone() ? Take::kClosed : Take::kEmpty;
  out = std::move(*m);
  return out.empty() ? Take::kEnd : Take::kBytes;
}

// Switches the stream's reset on close on or off behind asio's back. asio switches off a linger it set
// itself when it destroys a socket (and on Windows its socket service closes every socket that way when
// the runtime goes away); set like this, a stream dropped with its task or runtime before the task dealt
// with it is reset, so the far end never takes a cut transfer for a complete one.
void reset_on_close(socks::Stream& s, bool on) {
  const auto any = asio::ip::tcp::v4();  // the linger option is the same for every protocol
  asio::socket_base::linger opt(on, 0);
  ::setsockopt(s.native_handle(), opt.level(any), opt.name(any), reinterpret_cast<const char*>(opt.data(any)),
               static_cast<int>(opt.size(any)));
}

awaitable<void> idle_timer(Activity& activity, Duration limit) {
  auto here = co_await asio::this_coro::executor;
  asio::steady_timer t(here);
  for (;;) {
    auto deadline = activity.last() + limit;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    t.expires_at(deadline);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Chunks already waiting are written together in one gathered write, in order; each one taken frees a
// slot and wakes the engine. `writes` marks each write, so that the stream is not looked at meanwhile.
awaitable<RelayOutcome> copy_to_proxy(socks::Stream& s, async::Receiver<Chunk>& rx,
                                      const netstack::SessionSignal& notify, Activity& activity,
                                      netstack::BufferPool& chunks, std::error_code& write_error,
                                      async::StallWatch& writes) {
  std::vector<Chunk> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    auto m = rx.try_recv();  // without a round through the executor when a chunk waits already
    if (!m) m = co_await rx.recv();
    notify();  // a slot is free
    if (!m) co_return RelayOutcome::GuestGone;
    bool end = m->empty();
    if (!end) batch.push_back(std::move(*m));
    while (!end && batch.size() < kChannelCapacity) {
      auto more = rx.try_recv();
      if (!more) break;
      notify();
      if (more->empty()) {
        end = true;
      } else {
        batch.push_back(std::move(*more));
      }
    }
    if (!batch.empty()) {
      buffers.clear();
      std::size_t total = 0;
      for (auto& c : batch) buffers.emplace_back(c.data(), c.size()), total += c.size();
      writes.begin();
      auto [ec, n] = co_await async::write_whole(s, buffers);
      // Recorded before the write counts as done: a read waiting for its result looks at it.
      if (ec || n != total) write_error = ec ? ec : std::make_error_code(std::errc::io_error);
      writes.end();
      if (write_error) co_return RelayOutcome::StreamError;
      activity.touch();
      for (auto& c : batch) chunks.give(std::move(c));
      batch.clear();
    }
    if (end) {
      std::error_code ec;
      s.shutdown(asio::socket_base::shutdown_send, ec);
      co_return RelayOutcome::Finished;
    }
  }
}

// Reads only once the stream is readable (and then without waiting), so a read is never abandoned
// half-way when the relay ends. The wait also ends when the engine side drops the channel (the guest
// is gone), even while the other direction is stuck writing to a relay that does not read. One read
// takes up to four chunks' worth, so a busy download costs a quarter of the system calls; what it
// got goes out as chunks of at most 16 KiB, in order.
// After a failed write (`write_error`) the stream still yields what the relay had sent, then an end
// whether or not the relay had ended its side. That end is passed on only when the failure says the
// relay's end came first: Linux reports a reset that followed the peer's FIN as a broken pipe (after
// any other failure the guest gets no end, only the reset). Each chunk then passed on touches
// `passed_on`. `stalls` marks each wait for room in the channel, so that the stream is watched for a
// reset while one lasts, and for good once the relay's end has been read; `writes` marks the other
// direction's writes to the stream, whose result an end may have to wait for (at most `end_wait`): a
// reset is reported to one call only, and a write may have taken it.
awaitable<RelayOutcome> copy_to_guest(socks::Stream& s, async::Sender<Chunk>& tx, const netstack::SessionSignal& notify,
                                      Activity& activity, netstack::BufferPool& chunks,
                                      const std::error_code& write_error, Activity& passed_on,
                                      async::StallWatch& stalls, async::StallWatch& writes, Duration end_wait) {
  // Not zeroed: an idle connection should not hold touched pages it never used.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize);
  for (;;) {
    if (tx.is_closed()) co_return RelayOutcome::GuestGone;
    std::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf.get(), kReadSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await async::either(s.async_wait(asio::socket_base::wait_read, kUse), tx.closed());
      continue;
    }
    if (ec == asio::error::eof) {
      if (co_await async::reset_behind_end(s, writes, end_wait)) co_return RelayOutcome::StreamError;
      if (write_error && write_error != asio::error::broken_pipe) co_return RelayOutcome::StreamError;
      // Nothing reads the stream any more, yet the relay may still reset it (its far end ends and then
      // leaves) while the guest says nothing: the watch keeps looking, so the guest learns of it.
      stalls.ended();
      Chunk end_marker;
      bool sent = co_await tx.send(std::move(end_marker));
      if (!sent) co_return RelayOutcome::GuestGone;
      notify();
      co_return RelayOutcome::Finished;
    }
    if (ec) co_return RelayOutcome::StreamError;
    activity.touch();
    for (std::size_t at = 0; at < n; at += kChunkSize) {
      Chunk chunk = chunks.copy_of({buf.get() + at, std::min(kChunkSize, n - at)});
      auto st = tx.try_send(std::move(chunk));
      if (st == async::SendStatus::Closed) co_return RelayOutcome::GuestGone;
      if (st == async::SendStatus::Full) {
        stalls.begin();
        const bool sent = co_await tx.send(std::move(chunk));
        stalls.end();
        if (!sent) co_return RelayOutcome::GuestGone;
      }
      notify();
      if (write_error) passed_on.touch();
    }
  }
}

// Both directions together: the first one that fails decides; when both finish normally, Finished.
// A direction that finished waits for the other; the guest-to-proxy one meanwhile watches the
// from-session channel, whose closing (the engine dropped the record) ends the relay with GuestGone.
// A failed write is the exception: the relay may have sent its last bytes and its end just before it
// failed (a far end that refuses an upload), so the other direction still reads them out and passes them
// on; its end then ends the relay, as failed. It goes on only while the guest takes what it passes on:
// after the reset linger without a chunk taken, the relay fails there and then, so a guest that does not
// read never holds the SOCKS5 stream. A reset of the stream while a chunk waits for room, or after the
// relay's end, fails the relay as a read would have; it is not looked for while a write to the stream
// waits, which a reset fails by itself (and which Wine ends short when it polls a stream whose relay has
// ended its side).
awaitable<RelayOutcome> copy_both(socks::Stream& s, TcpSpawn& sp, Activity& activity) {
  int finished = 0;
  std::error_code write_error;
  Activity passed_on;
  async::StallWatch stalls;
  async::StallWatch writes;
  auto to_proxy = [&]() -> awaitable<RelayOutcome> {
    RelayOutcome r = co_await copy_to_proxy(s, sp.rx, sp.notify, activity, *sp.chunks, write_error, writes);
    if (write_error && finished == 0) {
      passed_on.touch();
      co_await idle_timer(passed_on, sp.reset_linger);
      co_return RelayOutcome::StreamError;
    }
    if (r != RelayOutcome::Finished || ++finished == 2) co_return r;
    co_await sp.tx.closed();
    co_return RelayOutcome::GuestGone;
  };
  auto to_guest = [&]() -> awaitable<RelayOutcome> {
    RelayOutcome r = co_await copy_to_guest(s, sp.tx, sp.notify, activity, *sp.chunks, write_error, passed_on, stalls,
                                            writes, sp.end_wait);
    if (write_error && r == RelayOutcome::Finished) co_return RelayOutcome::StreamError;
    if (r != RelayOutcome::Finished || ++finished == 2) co_return r;
    auto here = co_await asio::this_coro::executor;
    asio::steady_timer never(here, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);  // copy_to_proxy notices a closed channel itself
    co_return r;
  };
  auto reset = [&]() -> awaitable<RelayOutcome> {
    co_await stalls.until_reset(s, kResetWatch, &writes);
    co_return RelayOutcome::StreamError;
  };
  auto r = co_await async::either(to_proxy(), to_guest(), reset());
  switch (r.index()) {
    case 0:
      co_return std::get<0>(r);
    case 1:
      co_return std::get<1>(r);
    default:
      co_return std::get<2>(r);
  }
}

awaitable<RelayOutcome> relay(socks::Stream& s, TcpSpawn& sp, Activity& activity) {
  auto r = co_await async::either(sp.engine_token.cancelled(), idle_timer(activity, sp.idle_limit),
                                  copy_both(s, sp, activity));
  switch (r.index()) {
    case 0:
      co_return RelayOutcome::Stopping;
    case 1:
      co_return RelayOutcome::Idle;
    default:
      co_return std::get<2>(r);
  }
}

// How far `hand_to_guest` got.
enum class Handed {
  kWaiting,   // the send buffer is full, or the channel is empty and the task still running
  kRefused,   // the socket takes no more data
  kClosed,    // the socket was closed (or reset) on the session's behalf
  kTaskGone,  // the channel is closed and empty: the task ended without the end marker
};

// Moves the task's messages into the socket as far as they go: bytes into the send buffer, the end marker
// as an orderly close.
Handed hand_to_guest(TcpSession& s, tcpip::TcpSocket& socket, bool& progress) {
  for (;;) {
    if (s.unsent) {
      auto rest = std::span<const std::uint8_t>(*s.unsent).subspan(s.unsent_offset);
      auto n = socket.send(rest);
      if (!n) return Handed::kRefused;
      s.unsent_offset += *n;
      if (*n > 0) progress = true;
      if (s.unsent_offset < s.unsent->size()) return Handed::kWaiting;
      s.chunks->give(std::move(*s.unsent));
      s.unsent.reset();
    }
    if (s.closed) return Handed::kClosed;
    Chunk m;
    switch (take(s.from_session, m)) {
      case Take::kBytes:
        s.unsent = std::move(m);
        s.unsent_offset = 0;
        break;
      case Take::kEnd:
        socket.close();
        s.closed = true;
        progress = true;
        break;
      case Take::kClosed:
        return Handed::kTaskGone;
      case Take::kEmpty:
        return Handed::kWaiting;
    }
  }
}

// The guest has yet to acknowledge data or the FIN that the socket sent it.
bool guest_yet_to_acknowledge(const tcpip::TcpSocket& socket) {
  auto st = socket.state();
  return socket.send_queue() > 0 || st == TcpState::kFinWait1 || st == TcpState::kClosing || st == TcpState::kLastAck;
}

// The reset the task asked for. What it passed on before asking (the relay's last bytes, its end) still
// goes to the guest first, and the reset waits until the guest has acknowledged it all, unless the socket
// refuses data; but only while the guest takes it: the socket's time-out, cut to the reset linger, resets
// it once the guest has taken nothing for that long (a window that stays shut takes nothing). A socket
// already closed in the orderly way is reset as well while the guest may still send or its data waits
// unread: nothing reads it any more, so the guest would sit behind a shut window for ever.
bool reset(TcpSession& s, tcpip::TcpSocket& socket) {
  bool progress = false;
  if (!s.lingering) {
    s.lingering = true;
    auto linger = std::chrono::duration_cast<tcpip::Duration>(s.reset_linger);
    if (!socket.timeout() || *socket.timeout() > linger) socket.set_timeout(linger);
    progress = true;  // the socket's timers changed: the interface looks at it again
  }
  Handed h = hand_to_guest(s, socket, progress);
  if (h == Handed::kWaiting) return progress;
  bool abort = !s.closed || socket.may_recv() || socket.recv_queue() > 0;
  if (abort && h != Handed::kRefused && guest_yet_to_acknowledge(socket)) return progress;
  if (abort) socket.abort();
  s.closed = true;
  s.to_session.reset();
  s.unsent.reset();
  return true;
}

}  // namespace

TcpSession new_session(SocketAddr proxy, stack::FlowKey flow, Duration idle_limit, netstack::SessionSignal notify,
                       async::CancellationToken engine_token, Duration handshake_timeout, Duration reset_linger,
                       Duration end_wait, async::KeepAlive keep_alive, async::Executor executor,
                       netstack::BufferPoolRef chunks, async::Sender<std::uint8_t> running) {
  if (!chunks) chunks = std::make_shared<netstack::BufferPool>(kChunkSize, 2);
  auto [to_tx, to_rx] = async::channel<Chunk>(kChannelCapacity);
  auto [from_tx, from_rx] = async::channel<Chunk>(kChannelCapacity);
  TcpSession s;
  s.flow = flow;
  s.from_session = std::move(from_rx);
  s.to_session = std::move(to_tx);
  s.reset_linger = reset_linger;
  s.spawn = TcpSpawn{
      std::move(to_rx),   std::move(from_tx), proxy,        flow.target, std::move(notify),   std::move(engine_token),
      idle_limit,         handshake_timeout,  reset_linger, end_wait,    std::move(executor), chunks,
      std::move(running), keep_alive};
  s.chunks = std::move(chunks);
  return s;
}

bool pump(TcpSession& s, tcpip::TcpSocket& socket) {
  bool progress = false;
  // 1. Start the task once the handshake is done.
  if (s.spawn) {
    if (!handshake_done(socket.state())) return false;
    TcpSpawn sp = std::move(*s.spawn);
    s.spawn.reset();
    auto ex = sp.executor;
    async::spawn(ex, session(std::move(sp), s.session_token));
  }
  // 2. The task asked for a reset (once honoured, to_session is gone and closed set).
  if (s.session_token.is_cancelled() && !(!s.to_session && s.closed)) return reset(s, socket);
  // 3.
  if (guest_closed(socket.state())) s.remote_closed = true;
  // The guest's reset dropped part of what it had sent: the task must not pass an end on after the rest.
  if (socket.lost_received() && s.to_session && !s.eof_sent) {
    s.to_session.reset();
    progress = true;
  }
  // 4. Guest to session.
  if (s.to_session) {
    while (socket.recv_queue() > 0) {
      auto data = socket.recv_peek(kChunkSize);
      if (data.empty()) break;
      Chunk c = s.spare.capacity() ? std::move(s.spare) : s.chunks->take();
      c.assign(data.begin(), data.end());
      if (s.to_session->try_send(std::move(c)) != async::SendStatus::Ok) {
        s.spare = std::move(c);  // not taken: kept for the next try
        break;
      }
      socket.recv_consume(data.size());
      progress = true;
    }
    if (s.remote_closed && !s.eof_sent && socket.recv_queue() == 0 &&
        s.to_session->try_send(Chunk{}) == async::SendStatus::Ok) {
      s.eof_sent = true;
      progress = true;
    }
  }
  // 5. Session to guest.
  if (hand_to_guest(s, socket, progress) != Handed::kTaskGone) return progress;
  // The task asked for a reset as it ended, after the check above.
  if (s.session_token.is_cancelled()) return reset(s, socket) || progress;
  socket.abort();
  s.closed = true;
  s.to_session.reset();
  return true;
}

awaitable<void> session(TcpSpawn sp, async::CancellationToken session_token) {
  {
    auto connected = co_await socks::connect(sp.proxy, sp.target, sp.engine_token, sp.handshake_timeout);
    if (auto* e = std::get_if<IoError>(&connected)) {
      QV_DEBUG(kTarget, "socks connect failed")
          .field("target", netstack::to_string(sp.target))
          .field("error", e->text());
      session_token.cancel();
    } else if (auto* stream = std::get_if<socks::Stream>(&connected)) {
      std::error_code ec;
      stream->non_blocking(true, ec);
      reset_on_close(*stream, true);  // until an orderly end
      (void)async::keep_alive(*stream, sp.keep_alive);
      Activity activity;
      activity.touch();
      RelayOutcome outcome = co_await relay(*stream, sp, activity);
      switch (outcome) {
        case RelayOutcome::Finished:
          reset_on_close(*stream, false);
          stream->close(ec);  // orderly: FIN
          break;
        case RelayOutcome::Stopping:
          // A transfer cut by a tunnel stop must not look complete to the far end.
          socks::reset(*stream);
          break;
        case RelayOutcome::Idle:
          QV_DEBUG(kTarget, "tcp idle timeout").field("target", netstack::to_string(sp.target));
          session_token.cancel();
          socks::reset(*stream);
          break;
        case RelayOutcome::StreamError:
          session_token.cancel();
          socks::reset(*stream);
          break;
        case RelayOutcome::GuestGone:
          socks::reset(*stream);
          break;
      }
    }
  }
  // Drop the channel ends before waking the engine, so the poll it runs already sees them closed.
  netstack::SessionSignal notify = sp.notify;
  { TcpSpawn gone = std::move(sp); }
  notify();
}

}  // namespace qv::tcp
