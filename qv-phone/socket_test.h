// Helpers for tests that drive loopback sockets from coroutines. Include from *_test.cpp files only.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "qv-base/async.h"

namespace qv::socket_test {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using async::kUse;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Byte strings joined. (Variadic: g++ 12 miscompiles initializer lists inside coroutines.)
template <class... B>
Bytes cat(const B&... parts) {
  Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

inline Bytes port_bytes(std::uint16_t port) {
  return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

inline async::awaitable<tcp::socket> connect_to(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return s;
}

// Two ends of one loopback connection.
inline async::awaitable<std::pair<tcp::socket, tcp::socket>> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(ex);
  tcp::socket accepted = co_await async::both(acceptor.async_accept(asio::use_awaitable),
                                              a.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  co_return std::pair<tcp::socket, tcp::socket>{std::move(a), std::move(accepted)};
}

// Up to `n` bytes: fewer when the stream ends first.
inline async::awaitable<Bytes> read_n(tcp::socket& s, std::size_t n) {
  Bytes b(n);
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(b), kUse);
  b.resize(got);
  co_return b;
}

// Reads until the end of the stream; the error that ended it in `end`.
inline async::awaitable<Bytes> read_all(tcp::socket& s, std::error_code* end = nullptr) {
  Bytes all;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    all.insert(all.end(), buf.begin(), buf.begin() + n);
    if (ec) {
      if (end) *end = ec;
      co_return all;
    }
  }
}

inline async::awaitable<void> write(tcp::socket& s, const Bytes& b) {
  co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable);
}

// Closes with RST.
inline void reset(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// Whether `end` is what a peer's reset gives. Wine sometimes reports a reset as an end of stream, so
// in the Windows build's tests either is taken.
inline bool ended_by_reset(std::error_code end) {
#if defined(_WIN32)
  if (end == asio::error::eof) return true;
#endif
  return end == asio::error::connection_reset;
}

// Runs a test body (a callable returning an awaitable) on a runtime of its own.
template <class F>
void run(F body) {
  async::Runtime rt;
  rt.block_on(body());
}

}  // namespace qv::socket_test
