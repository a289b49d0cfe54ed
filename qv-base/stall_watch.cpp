#include "qv-base/stall_watch.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
// winsock2.h first
#include <mstcpip.h>
#include <ws2tcpip.h>
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16  // ws2ipdef.h of Windows 10 1703; missing from MinGW's
#endif
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#endif

namespace qv::async {

namespace {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int poll_now(PollFd& p) { return ::WSAPoll(&p, 1, 0); }
int last_error() { return ::WSAGetLastError(); }
bool would_block(int e) { return e == WSAEWOULDBLOCK || e == WSAEINTR; }
#else
using PollFd = pollfd;
int poll_now(PollFd& p) { return ::poll(&p, 1, 0); }
int last_error() { return errno; }
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
#endif

std::error_code system_error(int e) { return {e, asio::error::get_system_category()}; }

// A zero-time poll: what the socket has for a reader (data, an end, a failure), or 0.
short poll_flags(asio::basic_socket<asio::ip::tcp>& s) {
  PollFd p{};
  p.fd = s.native_handle();
  p.events = POLLRDNORM;
  return poll_now(p) > 0 ? p.revents : 0;
}

enum class Peeked { kNothing, kData, kEnd, kFailed };

// A receive that only peeks at one byte: data waiting, an end, or the connection's error (which Linux
// clears then). Only once a poll has seen something there, so that it never waits on a blocking socket.
Peeked peek(asio::basic_socket<asio::ip::tcp>& s, std::error_code& failure) {
  char byte;
#ifdef _WIN32
  const int n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK);
#else
  const auto n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
#endif
  if (n > 0) return Peeked::kData;
  if (n == 0) return Peeked::kEnd;
  const int e = last_error();
  if (would_block(e)) return Peeked::kNothing;
  failure = system_error(e);
  return Peeked::kFailed;
}

}  // namespace

// Probed on both systems (loopback, our side reading nothing): a reset shows the error flag with a
// hang-up, whether data waits unread, our own write is stuck or the peer's end came first; an end shows
// neither flag on Linux, and a hang-up alone under Wine (and on Linux once our side has ended too). A
// peek returns a byte while data waits and 0 after an end; after a reset, on Linux the error (which it
// then clears, so the flag is looked at first), under Wine a byte or 0 (its own server has taken the
// error already). Real Windows may report a reset as a hang-up alone, and a peek there returns its error.
bool peer_reset(asio::basic_socket<asio::ip::tcp>& s) {
  if (!s.is_open()) return false;
  const short seen = poll_flags(s);
  if (seen & POLLERR) return true;
  if (!(seen & POLLHUP)) return false;
  std::error_code failure;
  return peek(s, failure) == Peeked::kFailed;
}

awaitable<std::error_code> until_left(asio::ip::tcp::socket& s, std::chrono::steady_clock::duration period) {
  for (bool data_waits = false; !data_waits;) {
    auto [ec] = co_await s.async_wait(asio::ip::tcp::socket::wait_read, kUse);
    if (ec) {
      if (co_await detail::cancelled_here()) detail::throw_aborted();
      co_return ec;
    }
    if (poll_flags(s) == 0) continue;
    std::error_code failure;
    switch (peek(s, failure)) {
      case Peeked::kFailed:
        co_return failure;
      case Peeked::kEnd:
        co_return std::error_code(asio::error::eof);
      case Peeked::kData:
        data_waits = true;  // readable from now on: only a failure tells any more
        break;
      case Peeked::kNothing:
        break;
    }
  }
  for (;;) {
    co_await sleep(period);
    if (peer_reset(s)) co_return std::error_code(asio::error::connection_reset);
  }
}

std::error_code keep_alive(asio::basic_socket<asio::ip::tcp>& s, const KeepAlive& times) {
  const auto at_least_1 = [](std::chrono::seconds d) { return std::max<std::chrono::seconds::rep>(1, d.count()); };
#ifdef _WIN32
  tcp_keepalive on{1, static_cast<ULONG>(at_least_1(times.idle) * 1000),
                   static_cast<ULONG>(at_least_1(times.interval) * 1000)};
  DWORD returned = 0;
  if (::WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr) ==
      SOCKET_ERROR)
    return system_error(last_error());
  const DWORD count = static_cast<DWORD>(std::max(1, times.count));
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
  return {};
#else
  std::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return ec;
  const int idle = static_cast<int>(at_least_1(times.idle));
  const int interval = static_cast<int>(at_least_1(times.interval));
  const int count = std::max(1, times.count);
  const int fd = s.native_handle();
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
    return system_error(last_error());
  return {};
#endif
}

awaitable<bool> StallWatch::until_done(std::chrono::steady_clock::time_point deadline) {
  if (!waiting()) co_return true;
  asio::steady_timer done(co_await asio::this_coro::executor, deadline);
  struct Undone {
    asio::steady_timer*& at;
    const asio::steady_timer* mine;
    ~Undone() {
      if (at == mine) at = nullptr;
    }
  } undone{done_, &done};
  done_ = &done;
  auto [ec] = co_await done.async_wait(kUse);  // cancelled by end()
  if (ec && co_await detail::cancelled_here()) detail::throw_aborted();
  co_return !waiting();
}

awaitable<bool> reset_behind_end(asio::basic_socket<asio::ip::tcp>& s, StallWatch& writes,
                                 std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
#ifdef _WIN32
  while (writes.waiting() && co_await writes.until_done(deadline)) {
  }
  co_return peer_reset(s);
#else
  // Once the connection is closed every write into it fails at once, so this ends well before the bound.
  while (writes.waiting() && (poll_flags(s) & (POLLHUP | POLLERR))) {
    if (!co_await writes.until_done(deadline)) co_return true;
  }
  co_return false;
#endif
}

awaitable<void> StallWatch::until_reset(asio::basic_socket<asio::ip::tcp>& s,
                                        std::chrono::steady_clock::duration period, const StallWatch* writes) {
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
    if (busy_ && (begun_ == seen || ended_) && !(writes && writes->waiting()) && peer_reset(s)) co_return;
  }
}

}  // namespace qv::async
