/*
 * Tests the SOCKS codec byte for byte against hand-built arrays, and the client against scripted
 * servers on loopback. Each client test opens an acceptor on a port the system picks and spawns a
 * server coroutine that plays the proxy's side. It then runs connect or udp_associate against that
 * server and joins the server before checking what it recorded. Scripted holds what the server
 * writes and records the request it read. serve_unanswered records how the client's side of the
 * connection ended.
 */
#include "qv-netstack/socks.h"

#include <gtest/gtest.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>

#include "qv-base/co_test.h"

namespace qv::socks {
namespace {

using async::awaitable;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using async::kUse;

// make_address accepts both IPv4 and IPv6 text, so one helper builds addresses for either family.
SocketAddr addr(const std::string& ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(SocksCodec, RequestsAndAddressesByteExact) {
  EXPECT_EQ(connect_request(addr("198.51.100.7", 443)), (Bytes{5, 1, 0, 1, 0xC6, 0x33, 0x64, 0x07, 0x01, 0xBB}));
  // ATYP 4, the 16 bytes of 2001:db8::1, then port 80 as 00 50.
  Bytes v6{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x50};
  EXPECT_EQ(connect_request(addr("2001:db8::1", 80)), v6);
  EXPECT_EQ(udp_associate_request(), (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  Bytes payload{0xAA, 0xBB};
  EXPECT_EQ(udp_header(addr("192.0.2.9", 53), payload), (Bytes{0, 0, 0, 1, 192, 0, 2, 9, 0, 53, 0xAA, 0xBB}));
  Bytes w;
  write_address(w, addr("::1", 1));
  // 1 ATYP byte + 16 address bytes + 2 port bytes = 19.
  EXPECT_EQ(w.size(), 19u);
}

TEST(SocksCodec, ReplyAddresses) {
  struct Case {
    std::uint8_t atyp;
    Bytes bytes;
    std::string want;  // address text or the error text
  };
  Bytes v6(18, 0);
  // Byte 15 is the last address byte, making ::1, and byte 17 is the port's low byte, making port
  // 80.
  v6[15] = 1, v6[17] = 80;
  const Case cases[] = {
      {1, {10, 0, 0, 9, 0x9c, 0x40}, "10.0.0.9:40000"},
      {4, v6, "[::1]:80"},
      {1, {10, 0, 0, 9, 0x9c}, "malformed message: socks address length"},
      {4, Bytes(17, 0), "malformed message: socks address length"},
      {3, {3, 'a', 'b', 'c', 0, 80}, "malformed message: socks domain address"},
      {2, {1, 2, 3, 4, 5, 6}, "malformed message: socks address type"},
  };
  for (const auto& c : cases) {
    auto r = parse_reply_address(c.atyp, c.bytes);
    // A success compares the printed address and a failure compares the error text. The streamed
    // atyp names the failing case.
    EXPECT_EQ(r ? netstack::to_string(*r) : r.error().text(), c.want) << int(c.atyp);
  }
}

TEST(SocksCodec, UdpDatagramsFromTheRelay) {
  struct Case {
    Bytes d;
    std::string want;
    std::size_t payload;
  };
  Bytes v6(22, 0);
  // ATYP 4 at index 3, address ::1 ending at index 19, port 53 at index 21. The pushed 7 is a
  // one-byte payload.
  v6[3] = 4, v6[19] = 1, v6[21] = 53;
  v6.push_back(7);
  const Case cases[] = {
      {{0, 0, 0, 1, 192, 0, 2, 9, 0, 53}, "192.0.2.9:53", 0},  // exactly the header: empty payload
      {{0, 0, 0, 1, 192, 0, 2, 9, 0, 53, 1, 2, 3}, "192.0.2.9:53", 3},
      {v6, "[::1]:53", 1},
      {{0, 0, 0, 1, 192, 0, 2, 9, 0}, "malformed message: socks udp header", 0},
      {{0, 0, 0}, "malformed message: socks udp header", 0},
      {{0, 0, 1, 1, 192, 0, 2, 9, 0, 53}, "malformed message: socks udp fragment", 0},
      {Bytes(21, 0) =
           [] {
             Bytes b(21, 0);
             b[3] = 4;
             return b;
           }(),
       "malformed message: socks udp header", 0},
      {{0, 0, 0, 3, 1, 'a', 0, 53}, "malformed message: socks domain address", 0},
      {{0, 0, 0, 9, 1, 2, 3, 4, 5, 6}, "malformed message: socks address type", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_udp_header(c.d);
    EXPECT_EQ(r ? netstack::to_string(r->source) : r.error().text(), c.want);
    if (r) {
      EXPECT_EQ(r->payload.size(), c.payload);
    }
  }
}

// A SOCKS server that answers one client from a script: what it writes after the greeting and after
// the request; nullopt: stay silent.
struct Scripted {
  // Written right after the 3-byte greeting is read.
  Bytes method;
  // Written after the request is read. nullopt leaves the server silent for an hour.
  std::optional<Bytes> reply;
  // When false, the server waits 300 ms after its reply before its stream closes.
  bool close_after = false;
  // The request header and address exactly as the server read them.
  Bytes request_seen;
};

awaitable<void> serve_scripted(asio::ip::tcp::acceptor& acc, Scripted& sc) {
  auto [ec, s] = co_await acc.async_accept(kUse);
  if (ec) co_return;
  Bytes greet(3);
  co_await asio::async_read(s, asio::buffer(greet), kUse);
  co_await asio::async_write(s, asio::buffer(sc.method), kUse);
  // With any method other than 05 00 the client fails without sending a request. The server
  // therefore waits briefly and ends instead of reading one.
  if (sc.method != Bytes{5, 0}) {
    co_await async::sleep(50ms);
    co_return;
  }
  Bytes head(4);
  co_await asio::async_read(s, asio::buffer(head), kUse);
  sc.request_seen = head;
  // Expects only IPv4 (6 more bytes) or IPv6 (18 more bytes) requests, the only kinds the client
  // sends.
  Bytes rest(head[3] == 4 ? 18 : 6);
  co_await asio::async_read(s, asio::buffer(rest), kUse);
  sc.request_seen.insert(sc.request_seen.end(), rest.begin(), rest.end());
  if (!sc.reply) {
    // The hour of silence leaves the client's time limit or cancellation to end the handshake. The
    // test aborts this server afterwards.
    co_await async::sleep(std::chrono::hours(1));
    co_return;
  }
  co_await asio::async_write(s, asio::buffer(*sc.reply), kUse);
  if (!sc.close_after) co_await async::sleep(300ms);
}

// Reduces an outcome to one string so a table row can name its expected result.
std::string describe(const Outcome<Stream>& r) {
  if (std::holds_alternative<Cancelled>(r)) return "cancelled";
  if (auto* e = std::get_if<IoError>(&r)) return e->text();
  return "connected";
}

TEST(SocksClient, ConnectRepliesTable) {
  struct Case {
    const char* name;
    Bytes method;
    std::optional<Bytes> reply;
    std::string want;
    // Other is a placeholder for success rows; kind is checked only when the outcome is an
    // IoError.
    IoErrorKind kind = IoErrorKind::Other;
  };
  // "reply code 5 read in full" checks that REP is judged after the address is read. "ends inside
  // the reply" stops after 6 of 10 bytes. "domain-name bound address is skipped" shows that
  // CONNECT succeeds without a usable bound address.
  const Case cases[] = {
      {"success", {5, 0}, Bytes{5, 0, 0, 1, 10, 0, 0, 1, 0, 80}, "connected"},
      {"method FF refused", {5, 0xFF}, std::nullopt, "socks method refused", IoErrorKind::InvalidData},
      {"version 4 method reply refused", {4, 0}, std::nullopt, "socks method refused", IoErrorKind::InvalidData},
      {"reply version 4",
       {5, 0},
       Bytes{4, 0, 0, 1, 10, 0, 0, 1, 0, 80},
       "socks reply version",
       IoErrorKind::InvalidData},
      {"reply code 5 read in full",
       {5, 0},
       Bytes{5, 5, 0, 1, 10, 0, 0, 1, 0, 80},
       "socks reply 5",
       IoErrorKind::ConnectionRefused},
      {"domain-name bound address is skipped",
       {5, 0},
       Bytes{5, 0, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 80},
       "connected"},
      {"address type 2", {5, 0}, Bytes{5, 0, 0, 2, 1, 2, 3, 4, 5, 6}, "socks reply address", IoErrorKind::InvalidData},
      {"ends inside the reply", {5, 0}, Bytes{5, 0, 0, 1, 10, 0}, "unexpected end of file", IoErrorKind::UnexpectedEof},
  };
  async::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt.block_on([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
      // close_after true ends each server right after its reply, so the join below returns
      // promptly.
      Scripted sc{c.method, c.reply, true, {}};
      auto server = async::spawn(ex, serve_scripted(acc, sc));
      SocketAddr proxy(asio::ip::address_v4::loopback(), acc.local_endpoint().port());
      SocketAddr target = addr("198.51.100.7", 443);
      async::CancellationToken never;
      // The token is never cancelled and 5 s is far above loopback latency, so only the server's
      // script decides the outcome.
      auto r = co_await connect(proxy, target, never, 5s);
      EXPECT_EQ(describe(r), c.want);
      if (auto* e = std::get_if<IoError>(&r)) {
        EXPECT_EQ(e->kind(), c.kind);
      }
      co_await server.join();
      // The request is compared only when the method was accepted. Otherwise the client never
      // sends one and request_seen stays empty.
      if (c.method == Bytes{5, 0}) {
        EXPECT_EQ(sc.request_seen, connect_request(addr("198.51.100.7", 443)));
      }
    }());
  }
}

TEST(SocksClient, SilentProxyTimesOutAndCancellationIsNotAnError) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    // No reply: the server reads the request and then stays silent.
    Scripted sc{{5, 0}, std::nullopt, false, {}};
    auto server = async::AbortOnDrop<void>(async::spawn(ex, serve_scripted(acc, sc)));
    SocketAddr proxy(asio::ip::address_v4::loopback(), acc.local_endpoint().port());
    SocketAddr target = addr("198.51.100.7", 443);
    async::CancellationToken never;
    auto t0 = std::chrono::steady_clock::now();
    // The 300 ms limit must end the handshake as TimedOut, since the token is never cancelled.
    auto r = co_await connect(proxy, target, never, 300ms);
    auto* e = std::get_if<IoError>(&r);
    CO_ASSERT_TRUE(e != nullptr);
    EXPECT_EQ(e->kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(e->text(), "timed out");
    // The error must not arrive before the limit has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

    // A token cancelled during the handshake.
    auto server2 = async::AbortOnDrop<void>(async::spawn(ex, serve_scripted(acc, sc)));
    async::CancellationToken token;
    // Cancels 50 ms in, while the handshake is still waiting on the silent server.
    auto canceller = async::spawn(ex, [](async::CancellationToken t) -> awaitable<void> {
      co_await async::sleep(50ms);
      t.cancel();
    }(token));
    auto a = co_await udp_associate(proxy, token, 5s);
    // Cancellation is reported as Cancelled, not as an IoError.
    EXPECT_TRUE(std::holds_alternative<Cancelled>(a));
    // The servers write into this frame's script: an abort only asks, so they are waited for before it goes.
    server.handle().abort();
    co_await server.handle().join();
    server2.handle().abort();
    co_await server2.handle().join();
    co_await canceller.join();
  }());
}

// Accepts one client, answers its greeting, reads a CONNECT and never replies; then records how the
// client's side ended.
awaitable<void> serve_unanswered(asio::ip::tcp::acceptor& acc, std::atomic<bool>& requested, std::error_code& end) {
  auto [ec, s] = co_await acc.async_accept(kUse);
  if (ec) co_return;
  // request(10) is exactly the IPv4 CONNECT the client sends. rest only waits to see how the
  // stream ends.
  Bytes greet(3), method{5, 0}, request(10), rest(16);
  co_await asio::async_read(s, asio::buffer(greet), kUse);
  co_await asio::async_write(s, asio::buffer(method), kUse);
  co_await asio::async_read(s, asio::buffer(request), kUse);
  // The canceller fires only once the whole request has arrived, so cancellation hits a request
  // the proxy could already act on.
  requested = true;
  // The read ends when the client's side closes: eof for an orderly end, connection_reset for a
  // reset.
  auto [rec, n] = co_await s.async_read_some(asio::buffer(rest), kUse);
  end = rec;
}

// A CONNECT abandoned because the engine stops: the proxy may have reached the target already, so it
// must see a reset rather than an orderly, empty end.
TEST(SocksClient, CancelledConnectResetsTheProxyStream) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    std::atomic<bool> requested = false;
    std::error_code end;
    auto server = async::spawn(ex, serve_unanswered(acc, requested, end));
    SocketAddr proxy(asio::ip::address_v4::loopback(), acc.local_endpoint().port());
    async::CancellationToken token;
    auto canceller = async::spawn(ex, [](std::atomic<bool>& seen, async::CancellationToken t) -> awaitable<void> {
      while (!seen) co_await async::sleep(2ms);
      t.cancel();
    }(requested, token));
    auto r = co_await connect(proxy, addr("198.51.100.7", 443), token, 5s);
    EXPECT_EQ(describe(r), "cancelled");
    co_await server.join();
    co_await canceller.join();
    // An orderly close would report eof here; only the linger-0 reset gives connection_reset.
    EXPECT_EQ(end, asio::error::connection_reset) << end.message();
  }());
}

TEST(SocksClient, UdpAssociateRelayAddress) {
  struct Case {
    Bytes reply;
    std::string want;
  };
  // Covers the unspecified-address substitution, a literal relay address, a domain relay that is
  // refused, and a nonzero reply code.
  const Case cases[] = {
      {{5, 0, 0, 1, 0, 0, 0, 0, 0x9c, 0x40}, "127.0.0.1:40000"},  // unspecified: the proxy's address
      {{5, 0, 0, 1, 10, 0, 0, 9, 0x9c, 0x40}, "10.0.0.9:40000"},
      {{5, 0, 0, 3, 1, 'a', 0x9c, 0x40}, "socks relay address"},
      {{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}, "socks reply 7"},
  };
  async::Runtime rt;
  for (const auto& c : cases) {
    rt.block_on([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
      Scripted sc{{5, 0}, c.reply, true, {}};
      auto server = async::spawn(ex, serve_scripted(acc, sc));
      SocketAddr proxy(asio::ip::address_v4::loopback(), acc.local_endpoint().port());
      async::CancellationToken never;
      // Association, IoError and Cancelled are each handled; Cancelled cannot occur with a
      // never-cancelled token.
      auto r = co_await udp_associate(proxy, never, 5s);
      if (auto* a = std::get_if<Association>(&r)) {
        EXPECT_EQ(netstack::to_string(a->relay), c.want);
      } else if (auto* e = std::get_if<IoError>(&r)) {
        EXPECT_EQ(e->text(), c.want);
      } else {
        ADD_FAILURE() << "cancelled";
      }
      co_await server.join();
      // Every case, including the failing ones, must have sent the fixed associate request.
      EXPECT_EQ(sc.request_seen, udp_associate_request());
    }());
  }
}

}  // namespace
}  // namespace qv::socks
