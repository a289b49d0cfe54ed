// A peer's reset on a connection that nobody reads. A transfer out of a socket reads it only once its
// last piece has gone on; while that piece waits (a write the other way is blocked, a queue is full),
// a reset from the socket's peer stays unseen. The watch looks at the socket, without reading it, only
// while such a wait has lasted a whole period, so a transfer that moves or rests costs nothing.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>

#include "qv-base/async.h"

namespace qv::async {

// True when the connection has an error pending: its peer reset it. A zero-time poll that reads
// nothing; an end of stream (a FIN), even with data still unread, does not count.
bool peer_reset(asio::basic_socket<asio::ip::tcp>& s);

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
  void end() { busy_ = false; }

  // Completes once `s` shows a reset while one operation has waited for at least `period`; until
  // cancelled otherwise.
  awaitable<void> until_reset(asio::basic_socket<asio::ip::tcp>& s, std::chrono::steady_clock::duration period);

 private:
  std::uint64_t begun_ = 0;
  bool busy_ = false;
  // The watch's rest, while it has one. A timer rather than one of our own waits: a runtime that goes
  // away drops a timer's waiter, and with it the task, which nothing else would wake.
  asio::steady_timer* rest_ = nullptr;
};

}  // namespace qv::async
