// A peer that leaves a connection nobody reads. A transfer out of a socket reads it only once its last
// piece has gone on; while that piece waits (a write the other way is blocked, a queue is full), a reset
// from the socket's peer stays unseen. The watch looks at the socket, without reading it, only while such
// a wait has lasted a whole period, so a transfer that moves or rests costs nothing. A peer whose system
// drops the connection without a word (its end held back behind our shut window, no reset ever sent)
// is drawn out by keep-alive: the first probe after that meets a reset, or none meets an answer.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv-base/async.h"

namespace qv::async {

// True when the connection has failed: its peer reset it, or keep-alive timed it out. A zero-time look
// that reads nothing; an end of stream (a FIN), with data still unread or none, does not count. Either
// system's error flag tells a failure; a hang-up without it (which also follows an orderly end) counts
// when a zero-time receive that only peeks returns the connection's error.
bool peer_reset(asio::basic_socket<asio::ip::tcp>& s);

// For a socket we read nothing of while we wait on something else: completes with the connection's error
// once its peer leaves. An end with nothing unread counts at once (asio::error::eof), as does a reset;
// once data waits unread, after which an end may be a legal half-close, only a failure counts, looked
// for once per `period`.
awaitable<std::error_code> until_left(asio::ip::tcp::socket& s, std::chrono::steady_clock::duration period);

// TCP keep-alive times. After `idle` with nothing from the peer a probe goes out, then one every
// `interval`: a peer's system that no longer knows the connection resets it at the first, and `count`
// probes without an answer time it out. A live peer's system answers them, however long its program
// waits.
struct KeepAlive {
  std::chrono::seconds idle{60};
  std::chrono::seconds interval{5};
  int count = 6;
};

// Switches keep-alive on with those times. Windows takes the count only from Windows 10 1703 on (Wine 8
// not at all); elsewhere it stays the system's own (10 probes).
std::error_code keep_alive(asio::basic_socket<asio::ip::tcp>& s, const KeepAlive& times);

// The waits of one transfer out of a socket. All calls on the transfer's own strand.
class StallWatch {
 public:
  // Around each operation of the transfer that may wait: two stores, and a wake-up only when the
  // watch rested.
  void begin() {
    ++begun_;
    busy_ = true;
    if (rest_) {
      rest_->cancel();
      rest_ = nullptr;
    }
  }
  void end() {
    busy_ = false;
    if (done_) {
      done_->cancel();
      done_ = nullptr;
    }
  }
  // The transfer has passed the socket's end on and reads it no more, yet its peer may still fail (reset
  // it, or leave keep-alive unanswered): from now on the socket is looked at once per period for good.
  void ended() {
    ended_ = true;
    begin();
  }

  // Whether an operation of the transfer waits for its result now.
  bool waiting() const { return busy_ && !ended_; }
  // Completes once no operation of the transfer waits for its result (at once when none does), or at
  // `deadline`: whether none waits. One caller at a time.
  awaitable<bool> until_done(std::chrono::steady_clock::time_point deadline);

  // Completes once `s` shows a reset while one operation has waited for at least `period`, or at the first
  // look after ended() that shows one; until cancelled otherwise. `writes`, when given, watches a transfer
  // into `s`: no look is taken while its write waits, which a reset fails by itself (and which Wine ends
  // short, as if all were sent, when it polls a socket whose peer has ended its side).
  awaitable<void> until_reset(asio::basic_socket<asio::ip::tcp>& s, std::chrono::steady_clock::duration period,
                              const StallWatch* writes = nullptr);

 private:
  std::uint64_t begun_ = 0;
  bool busy_ = false;
  bool ended_ = false;
  // The watch's rest, while it has one. A timer rather than one of our own waits: a runtime that goes
  // away drops a timer's waiter, and with it the task, which nothing else would wake.
  asio::steady_timer* rest_ = nullptr;
  // The wait of until_done(), while there is one.
  asio::steady_timer* done_ = nullptr;
};

// How write_whole treats sends that end taking nothing, without an error (see there).
struct SendsTakingNothing {
  // The pause before such a send is tried again: the first, and the longest it doubles up to while sends
  // go on ending so at once.
  std::chrono::steady_clock::duration first_pause = std::chrono::milliseconds(1);
  std::chrono::steady_clock::duration longest_pause = std::chrono::milliseconds(100);
  // A send that ends taking nothing within this ended at once; one that took longer waited for a peer
  // that reads nothing until something looked at the socket.
  std::chrono::steady_clock::duration at_once = std::chrono::milliseconds(20);
  // How long sends may go on ending at once, taking nothing, before the stream counts as one that takes
  // no more.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(10);
  // While a send started again waits, the socket is looked at this often: Wine may leave such a send
  // waiting after its peer has read and made room, until something looks at the socket.
  std::chrono::steady_clock::duration look_every = std::chrono::milliseconds(500);
};

// Writes every byte of `buffers` to `stream`: the error that stopped it (none when all went) and how many
// bytes went. Under Wine a send that waits is ended short, with no byte taken and no error, when something
// else on its socket learns of the peer's end (a receive or a wait for reading that finds it, a poll):
// Wine's server, looking at the socket for that call, peeks at the end, takes it for a hang-up and ends
// every send queued there as done, on each look and for as long as the looking call lasts, so that a send
// started again meanwhile ends the same way at once. asio's composed write stops at such an end as if it
// were done. Elsewhere no send ends that way (a reset or a closed peer fails it with an error).
// So a write that stops short goes on from there after a pause, which doubles while sends go on ending
// at once and starts again from the first after one that took a byte or waited (a peer that reads nothing
// keeps a send waiting, however often a look ends it then). Only a stream whose sends end at once taking
// nothing for `taking_nothing.limit` takes no more: the write stops short then, without an error, for the
// caller to report.
template <class Stream, class ConstBufferSequence>
awaitable<std::pair<std::error_code, std::size_t>> write_whole(Stream& stream, const ConstBufferSequence& buffers,
                                                               SendsTakingNothing taking_nothing = {}) {
  using Clock = std::chrono::steady_clock;
  const std::size_t size = asio::buffer_size(buffers);
  // Plain variables, not a structured binding: the send below captures them in a lambda.
  std::error_code ec;
  std::size_t done = 0;
  std::tie(ec, done) = co_await asio::async_write(stream, buffers, kUse);
  std::vector<asio::const_buffer> rest;
  auto pause = taking_nothing.first_pause;
  std::optional<Clock::time_point> at_once_since;  // while sends end at once, taking nothing
  // Each pass follows a write that stopped short: its last send took nothing.
  for (auto sent = Clock::now(); !ec && done < size;) {
    const auto ended = Clock::now();
    if (ended - sent >= taking_nothing.at_once) {
      at_once_since.reset();
      pause = taking_nothing.first_pause;
    } else if (!at_once_since) {
      at_once_since = sent;
    } else if (ended - *at_once_since >= taking_nothing.limit) {
      break;
    }
    // Cancelled, it ends as a send would: with operation_aborted.
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    std::tie(ec) = co_await timer.async_wait(kUse);
    if (ec) break;
    pause = std::min(pause * 2, taking_nothing.longest_pause);
    rest.clear();
    std::size_t skip = done;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      if (skip < b.size()) rest.push_back(b + skip);
      skip -= std::min(skip, b.size());
    }
    sent = Clock::now();
    std::size_t moved = 0;
    if constexpr (std::is_base_of_v<asio::basic_socket<asio::ip::tcp>, Stream>) {
      // The look ends the send short, or lets it take what the peer has room for; either way
      // write_whole goes on.
      asio::steady_timer look(co_await asio::this_coro::executor);
      bool writing = true;
      auto send = [&]() -> awaitable<void> {
        std::tie(ec, moved) = co_await asio::async_write(stream, rest, kUse);
        writing = false;
        look.cancel();
      };
      auto looks = [&]() -> awaitable<void> {
        while (writing) {
          look.expires_after(taking_nothing.look_every);
          auto [waited] = co_await look.async_wait(kUse);
          if (waited && co_await detail::cancelled_here()) co_return;
          if (writing) (void)peer_reset(stream);
        }
      };
      co_await both(send(), looks());
    } else {
      std::tie(ec, moved) = co_await asio::async_write(stream, rest, kUse);
    }
    done += moved;
    if (moved > 0) {  // how long its last send took is unknown: it starts a new count
      at_once_since.reset();
      pause = taking_nothing.first_pause;
      sent = Clock::now();
    }
  }
  co_return std::pair{ec, done};
}

// For a read of `s` that has just found the end of its stream, `writes` marking the writes into `s`:
// whether that end stands for a reset of `s` that no call reported. A reset is reported to one call only.
// Natively a write into `s` that still waits for its result may have taken it, leaving the read only an
// end: while `s` shows a closed connection (a hang-up while our side is open, or an error), the result of
// each such write is waited for first, and the caller then looks at what its calls saw (a write stuck
// behind a peer that ended in order and reads nothing is not waited for). Under Wine its own server takes
// a reset that comes while no receive waits, and only a poll still shows it; a poll also ends a write
// into `s` that waits short (write_whole goes on from there), so it is taken once no such write waits.
// Either wait lasts at most `bound`: a write into a peer that ended and reads nothing waits until that
// peer reads or leaves, and its end must not wait with it. Natively a connection that still shows closed
// then counts as reset; elsewhere the poll is taken then.
awaitable<bool> reset_behind_end(asio::basic_socket<asio::ip::tcp>& s, StallWatch& writes,
                                 std::chrono::steady_clock::duration bound);

}  // namespace qv::async
