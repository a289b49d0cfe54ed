/*
 * Encodes and parses SOCKS5 bytes and runs the client handshakes. connect and udp_associate each
 * open a fresh stream, build a request and hand it to handshake_raced. handshake_raced races
 * handshake_on against a cancellation token and a time limit through race, and resets the stream
 * if cancelled. handshake_on connects, sends the no-authentication greeting, sends the request,
 * and reads the entire reply before judging its code. Every codec function uses one address form:
 * an ATYP byte (1 IPv4, 4 IPv6, 3 domain), the address bytes, then a big-endian port.
 */
#include "qv-netstack/socks.h"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <optional>

namespace qv::socks {

using async::awaitable;

namespace {

using async::kUse;

ProtocolError malformed(const char* text) { return ProtocolError::malformed(text); }

IoError invalid_data(const char* text) { return IoError(IoErrorKind::InvalidData, text); }

// Port is read big-endian from p[4] and p[5], e.g. 0x9c 0x40 gives 40000. Callers guarantee 6
// readable bytes.
SocketAddr v4_at(const std::uint8_t* p) {
  return {asio::ip::address_v4({p[0], p[1], p[2], p[3]}), static_cast<std::uint16_t>(p[4] << 8 | p[5])};
}

// Same layout with 16 address bytes and the port at p[16] and p[17]. Callers guarantee 18 readable
// bytes.
SocketAddr v6_at(const std::uint8_t* p) {
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, 16);
  return {asio::ip::address_v6(b), static_cast<std::uint16_t>(p[16] << 8 | p[17])};
}

// Reads exactly buf.size() bytes; the stream ending first is UnexpectedEof.
awaitable<qv::expected<void, IoError>> read_exact(Stream& s, std::span<std::uint8_t> buf) {
  // async_read completes only when the buffer is full or an error occurs, so a stream that ends
  // early reports eof.
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf.data(), buf.size()), kUse);
  // A stream that closes before the buffer fills becomes UnexpectedEof, displayed as "unexpected
  // end of file".
  if (ec == asio::error::eof) co_return qv::unexpected(IoError(IoErrorKind::UnexpectedEof));
  if (ec) co_return qv::unexpected(IoError::from_error_code(ec));
  co_return qv::expected<void, IoError>{};
}

awaitable<qv::expected<void, IoError>> write_all(Stream& s, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // Writes in pieces until the span is empty, advancing it by each returned count.
    auto [ec, n] = co_await s.async_write_some(asio::buffer(data.data(), data.size()), kUse);
    if (ec) co_return qv::unexpected(IoError::from_error_code(ec));
    // A zero-byte write without an error would loop forever, so it ends the write as WriteZero.
    if (n == 0) co_return qv::unexpected(IoError(IoErrorKind::WriteZero));
    data = data.subspan(n);
  }
  co_return qv::expected<void, IoError>{};
}

template <class T>
awaitable<Outcome<T>> race(async::CancellationToken token, std::chrono::steady_clock::duration limit,
                           awaitable<qv::expected<T, IoError>> op) {
  using namespace async;
  // Index 0 means the token's cancellation finished first, which gives Cancelled. An empty result
  // at index 1 is treated as the time limit running out.
  auto r = co_await async::either(token.cancelled(), async::timeout(limit, std::move(op)));
  if (r.index() == 0) co_return Cancelled{};
  auto& done = std::get<1>(r);
  if (!done) co_return IoError(IoErrorKind::TimedOut);
  // An operation that finished with an error passes that error on unchanged, e.g.
  // ConnectionRefused from the reply code.
  if (!*done) co_return std::move(done->error());
  co_return std::move(**done);
}

}  // namespace

void write_address(std::vector<std::uint8_t>& out, const SocketAddr& a) {
  const auto& ip = a.address();
  if (ip.is_v4()) {
    out.push_back(1);
    auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // Every non-IPv4 address is written as ATYP 4 with its 16 bytes.
    out.push_back(4);
    auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  // Port high byte first: 443 becomes 0x01 0xBB.
  out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port()));
}

std::vector<std::uint8_t> connect_request(const SocketAddr& target) {
  // VER 5, CMD 1 (CONNECT), RSV 0, then the target.
  std::vector<std::uint8_t> r{0x05, 0x01, 0x00};
  write_address(r, target);
  return r;
}

// VER 5, CMD 3, RSV 0, then ATYP 1 with the address and port all zero.
std::vector<std::uint8_t> udp_associate_request() { return {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

std::vector<std::uint8_t> udp_header(const SocketAddr& target, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> d;
  // 22 is the largest header: 3 leading bytes plus 19 for an IPv6 address and port.
  d.reserve(22 + payload.size());
  // resize zero-fills, which supplies both reserved bytes and fragment number 0.
  d.resize(3);  // RSV, RSV, FRAG
  write_address(d, target);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

qv::expected<SocketAddr, ProtocolError> parse_reply_address(std::uint8_t atyp, std::span<const std::uint8_t> bytes) {
  switch (atyp) {
    case 1:
      // Lengths must match exactly: 4 + 2 for IPv4, 16 + 2 for IPv6.
      if (bytes.size() != 6) return qv::unexpected(malformed("socks address length"));
      return v4_at(bytes.data());
    case 4:
      if (bytes.size() != 18) return qv::unexpected(malformed("socks address length"));
      return v6_at(bytes.data());
    // A domain bound address is refused as malformed; its bytes are never examined.
    case 3:
      return qv::unexpected(malformed("socks domain address"));
    default:
      return qv::unexpected(malformed("socks address type"));
  }
}

qv::expected<UdpDatagram, ProtocolError> parse_udp_header(std::span<const std::uint8_t> d) {
  // Four bytes cover RSV, RSV, FRAG and ATYP; anything shorter cannot be classified.
  if (d.size() < 4) return qv::unexpected(malformed("socks udp header"));
  // Only unfragmented datagrams (FRAG 0) are accepted; a fragment is rejected, not reassembled.
  if (d[2] != 0) return qv::unexpected(malformed("socks udp fragment"));
  switch (d[3]) {
    case 1:
      // The header is 4 + 4 + 2 = 10 bytes for IPv4 (22 for IPv6). The payload is a view of the
      // rest, possibly empty, and valid only while d lives.
      if (d.size() < 10) return qv::unexpected(malformed("socks udp header"));
      return UdpDatagram{v4_at(d.data() + 4), d.subspan(10)};
    case 4:
      if (d.size() < 22) return qv::unexpected(malformed("socks udp header"));
      return UdpDatagram{v6_at(d.data() + 4), d.subspan(22)};
    case 3:
      return qv::unexpected(malformed("socks domain address"));
    default:
      return qv::unexpected(malformed("socks address type"));
  }
}

namespace {

// The handshake on a stream the caller owns, so that the caller decides how it closes when the
// handshake is abandoned. The result is the bound address, if the reply carried one.
awaitable<qv::expected<std::optional<SocketAddr>, IoError>> handshake_on(Stream& s, SocketAddr proxy,
                                                                         std::vector<std::uint8_t> request) {
  auto [cec] = co_await s.async_connect(proxy, kUse);
  if (cec) co_return qv::unexpected(IoError::from_error_code(cec));
  std::error_code ec;
  // Disables Nagle so the small handshake writes go out at once. Failing to set the option fails
  // the handshake.
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return qv::unexpected(IoError::from_error_code(ec));

  static constexpr std::uint8_t kGreeting[] = {0x05, 0x01, 0x00};
  auto greeted = co_await write_all(s, kGreeting);
  if (!greeted) co_return qv::unexpected(greeted.error());
  std::uint8_t method[2];
  auto method_read = co_await read_exact(s, method);
  if (!method_read) co_return qv::unexpected(method_read.error());
  // The proxy must answer version 5 with method 0 (no authentication). Any other choice, including
  // 0xFF, fails as InvalidData.
  if (method[0] != 0x05 || method[1] != 0x00) co_return qv::unexpected(invalid_data("socks method refused"));

  auto requested = co_await write_all(s, request);
  if (!requested) co_return qv::unexpected(requested.error());
  std::uint8_t head[4];
  auto head_read = co_await read_exact(s, head);
  if (!head_read) co_return qv::unexpected(head_read.error());
  // head holds VER, REP, RSV and ATYP.
  if (head[0] != 0x05) co_return qv::unexpected(invalid_data("socks reply version"));
  std::uint8_t first;
  // The first address byte is read before the length is known, because for ATYP 3 it is the
  // domain's length.
  auto first_read = co_await read_exact(s, {&first, 1});
  if (!first_read) co_return qv::unexpected(first_read.error());
  std::size_t len;
  switch (head[3]) {
    case 1:
      // 6 = 4 address bytes + 2 port bytes, counting the byte already read.
      len = 6;
      break;
    case 4:
      len = 18;
      break;
    case 3:
      // For a domain, len counts the length byte, the name and 2 port bytes. E.g. an 11-byte name
      // gives 14, of which 13 remain to read.
      len = std::size_t{first} + 3;
      break;
    default:
      co_return qv::unexpected(invalid_data("socks reply address"));
  }
  std::vector<std::uint8_t> addr(len);
  addr[0] = first;
  // Reads the remaining len - 1 bytes after the one already placed in addr[0].
  auto addr_read = co_await read_exact(s, std::span(addr).subspan(1));
  if (!addr_read) co_return qv::unexpected(addr_read.error());
  // The code is judged only after the whole reply is read, so a refusal consumes the reply.
  // Example: REP 5 becomes ConnectionRefused "socks reply 5".
  if (head[1] != 0) {
    co_return qv::unexpected(IoError(IoErrorKind::ConnectionRefused, fmt::format("socks reply {}", head[1])));
  }
  std::optional<SocketAddr> bound;
  // An address that does not parse, such as a domain, leaves bound empty rather than failing.
  // connect ignores this, while udp_associate rejects it.
  if (auto a = parse_reply_address(head[3], addr)) bound = *a;
  co_return bound;
}

// The handshake on `s`, raced against the token and the time limit. Abandoned because the token was
// cancelled (the engine stops, or a UDP flow was let go), the stream is reset rather than ended: behind
// an orderly end the proxy would still find the request complete, and act on it when it reads it (reach
// the target, open a phone stream), and our side would hold the connection's TIME-WAIT.
awaitable<Outcome<std::optional<SocketAddr>>> handshake_raced(Stream& s, SocketAddr proxy,
                                                              std::vector<std::uint8_t> request,
                                                              async::CancellationToken token,
                                                              std::chrono::steady_clock::duration limit) {
  auto r =
      co_await race<std::optional<SocketAddr>>(std::move(token), limit, handshake_on(s, proxy, std::move(request)));
  // The reset happens only on cancellation. After a timeout or error the stream goes back to the
  // caller unchanged.
  if (std::holds_alternative<Cancelled>(r) && s.is_open()) reset(s);
  co_return r;
}

}  // namespace

void reset(Stream& s) {
  std::error_code ignored;
  // Linger on with time 0 makes close send a reset and drop unsent data. Errors are ignored
  // because the stream is discarded either way.
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

awaitable<Outcome<Stream>> connect(SocketAddr proxy, SocketAddr target, async::CancellationToken token,
                                   std::chrono::steady_clock::duration limit) {
  // The stream is created on the calling coroutine's executor and outlives the race, so a
  // cancelled handshake can still reset it.
  Stream s(co_await asio::this_coro::executor);
  auto r = co_await handshake_raced(s, proxy, connect_request(target), std::move(token), limit);
  // The bound address has no use for CONNECT. Only the connected stream is returned, and only on
  // success.
  if (auto* e = std::get_if<IoError>(&r)) co_return std::move(*e);
  if (std::holds_alternative<Cancelled>(r)) co_return Cancelled{};
  co_return std::move(s);
}

awaitable<Outcome<Association>> udp_associate(SocketAddr proxy, async::CancellationToken token,
                                              std::chrono::steady_clock::duration limit) {
  Stream s(co_await asio::this_coro::executor);
  auto r = co_await handshake_raced(s, proxy, udp_associate_request(), std::move(token), limit);
  // Cancellation has already reset the stream inside handshake_raced, so it is not reset again
  // here.
  if (std::holds_alternative<Cancelled>(r)) co_return Cancelled{};
  // A failed association is over before it began, and a phone that refuses UDP fails every new flow's:
  // a reset, or our side would keep a TIME-WAIT for many of them (whenever we close before the relay).
  auto failed = [&](IoError e) -> Outcome<Association> {
    if (s.is_open()) reset(s);
    return e;
  };
  if (auto* e = std::get_if<IoError>(&r)) co_return failed(std::move(*e));
  const auto& bound = std::get<std::optional<SocketAddr>>(r);
  if (!bound) co_return failed(invalid_data("socks relay address"));
  SocketAddr relay = *bound;
  if (relay.address().is_unspecified()) relay = SocketAddr(proxy.address(), relay.port());
  co_return Association{std::move(s), relay};
}

}  // namespace qv::socks
