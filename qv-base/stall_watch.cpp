#include "qv-base/stall_watch.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace qv::async {

// Only the error flag tells a reset from an end on both systems: Linux also sets POLLHUP once both
// directions have ended in order, and Windows sets it for a peer's FIN; the pending error itself
// (SO_ERROR) stays 0 under Wine.
bool peer_reset(asio::basic_socket<asio::ip::tcp>& s) {
  if (!s.is_open()) return false;
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = s.native_handle();
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0;
#else
  pollfd p{};
  p.fd = s.native_handle();
  p.events = POLLRDNORM;
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0;
#endif
}

awaitable<void> StallWatch::until_reset(asio::basic_socket<asio::ip::tcp>& s,
                                        std::chrono::steady_clock::duration period) {
  asio::steady_timer rest(co_await asio::this_coro::executor);
  struct Unrest {
    asio::steady_timer*& at;
    ~Unrest() { at = nullptr; }
  } unrest{rest_};
  for (;;) {
    if (!busy_) {
      rest.expires_at(asio::steady_timer::time_point::max());
      rest_ = &rest;
      auto [ec] = co_await rest.async_wait(kUse);  // cancelled by the next begin()
      if (ec && co_await detail::cancelled_here()) detail::throw_aborted();
      continue;
    }
    const std::uint64_t seen = begun_;
    co_await sleep(period);
    if (busy_ && begun_ == seen && peer_reset(s)) co_return;
  }
}

}  // namespace qv::async
