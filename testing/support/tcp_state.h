// What the system knows of a loopback TCP connection, for tests that must know what the peer's system has
// handled before they go on: on loopback, the segments of two sockets (even one program's) are not always
// handled in the order they were sent.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <system_error>

namespace qv::testing {

enum class TcpState {
  kOther,
  kFinWait2,  // our end of stream sent and acknowledged, the peer's not yet come
  kClosed,    // gone from the system's tables, or closed
};

// The connection's state as the system's TCP sees it now.
TcpState tcp_state(asio::ip::tcp::socket& s);

// Blocks the calling thread until the connection is in `state`, for at most `limit`: whether it got there.
// Blocking on purpose: a test on a one-thread runtime keeps the code under test from running meanwhile.
bool wait_for_tcp_state(asio::ip::tcp::socket& s, TcpState state,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));

// The socket's pending error (SO_ERROR), which a peer's reset leaves when no read or write took it.
// Reading it clears it.
std::error_code pending_error(asio::ip::tcp::socket& s);

}  // namespace qv::testing
