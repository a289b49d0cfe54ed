// The SOCKS5 client (RFC 1928 subset) of the engine's sessions: no authentication, CONNECT and UDP
// ASSOCIATE, IPv4 and IPv6 addresses only (a domain name is never sent, and is skipped or refused where
// one is received), and the codec for addresses, requests, replies and UDP datagrams.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-link/protocol_error.h"
#include "qv-netstack/flow.h"
#include "qv-netstack/io_error.h"

namespace qv::socks {

using netstack::SocketAddr;
using Stream = asio::ip::tcp::socket;

inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// The token was cancelled before the operation finished (not an error).
struct Cancelled {};

// cancelled, the result, or an error.
template <class T>
using Outcome = std::variant<Cancelled, T, IoError>;

struct Association {
  Stream control;    // keep it open for as long as the association is used
  SocketAddr relay;  // where UDP request datagrams go
};

struct UdpDatagram {
  SocketAddr source;
  std::span<const std::uint8_t> payload;  // a view into the datagram
};

// Appends ATYP, address and port (7 bytes for IPv4, 19 for IPv6).
void write_address(std::vector<std::uint8_t>& out, const SocketAddr& a);
// 05 01 00 and the target address.
std::vector<std::uint8_t> connect_request(const SocketAddr& target);
// The fixed UDP ASSOCIATE request 05 03 00 01 0.0.0.0:0.
std::vector<std::uint8_t> udp_associate_request();
// 00 00 00, the target address, the payload.
std::vector<std::uint8_t> udp_header(const SocketAddr& target, std::span<const std::uint8_t> payload);
// BND.ADDR and BND.PORT of a reply of address type `atyp`.
qv::expected<SocketAddr, ProtocolError> parse_reply_address(std::uint8_t atyp, std::span<const std::uint8_t> bytes);
// A datagram from the relay: its source and payload.
qv::expected<UdpDatagram, ProtocolError> parse_udp_header(std::span<const std::uint8_t> datagram);

// Closes the stream with a reset (lingering on, time 0) instead of an orderly end.
void reset(Stream& s);

// A CONNECT to `target` through the proxy, raced against the token and the time limit (TimedOut).
async::awaitable<Outcome<Stream>> connect(SocketAddr proxy, SocketAddr target, async::CancellationToken token,
                                          std::chrono::steady_clock::duration limit = kHandshakeTimeout);

// A UDP ASSOCIATE through the proxy, raced the same way. An unspecified bound address stands for the
// proxy's own address; a domain name fails with InvalidData "socks relay address".
// Either one abandoned because the token was cancelled resets its stream; a UDP ASSOCIATE that fails
// does too.
async::awaitable<Outcome<Association>> udp_associate(SocketAddr proxy, async::CancellationToken token,
                                                     std::chrono::steady_clock::duration limit = kHandshakeTimeout);

}  // namespace qv::socks
