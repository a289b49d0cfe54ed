// The exit check and the captive probe: the codec pieces and the judge as tables, the captive probe
// against a local HTTP server, the exit check through a scripted SOCKS relay and, end to end, through our
// relay and the phone simulator's SOCKS server, always to a local TLS endpoint whose certificate comes
// from a test root that the test trusts besides the built-in ones.
#include "qv-phone/exit_check.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/co_test.h"
#include "qv-link/mux_test_support.h"
#include "qv-link/phone.h"
#include "qv-link/tls.h"
#include "qv-phone/forwarder.h"
#include "testing/support/phonesim.h"

namespace {

namespace exit_check = qv::exit_check;
using asio::experimental::as_tuple;
using qv::async::awaitable;
using qv::mux::test::run;
using qv::testing::PhoneSim;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads a whole file from the source tree's test data. A missing file records a test failure and
// yields an empty string.
std::string testdata(const std::string& name) {
  const std::string path = std::string(QV_SOURCE_DIR) + "/qv-phone/testdata/exit_check/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lets string literals, including ones with invalid UTF-8, go straight to captive_response_ok.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- Pieces

TEST(ExitCheck, SocksConnectDomain) {
  // Port 443 is 0x01BB, so it ends in the bytes 01 BB.
  auto r = exit_check::socks_connect_domain("trace.test", 443);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{5, 1, 0, 3, 10, 't', 'r', 'a', 'c', 'e', '.', 't', 'e', 's', 't', 0x01, 0xBB}));

  // 5 fixed bytes + 255 name bytes + 2 port bytes = 262, and the length byte is 0xFF.
  r = exit_check::socks_connect_domain(std::string(255, 'a'), 443);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 262u);
  EXPECT_EQ((*r)[4], 0xFF);

  // One byte more than the length field can hold.
  r = exit_check::socks_connect_domain(std::string(256, 'a'), 443);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "message too large");

  EXPECT_EQ(exit_check::user_agent(), "Quorvanta-Windows/1.0.0");
}

TEST(CaptiveProbe, JudgesTheReply) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  };
  // The window cases rely on "Success" being 7 bytes: 1017 + 7 = 1024 ends exactly at the window's
  // edge.
  const Case cases[] = {
      {"body begins with Success", head + "Success", true},
      {"Success ends at the window's last byte", head + std::string(1017, 'x') + "Success", true},
      {"Success one byte past the window", head + std::string(1018, 'x') + "Success", false},
      {"lower case", head + "success", false},
      {"body of 6 bytes", head + "Succes", false},
      {"empty body", head, false},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://portal/\r\n\r\nSuccess", false},
      {"any first word", "ICY 200 OK\r\n\r\n<html>Success</html>", true},
      {"status line without reason, bare LF", "HTTP/1.1 200\n\r\n\r\nSuccess", true},
      {"no second word", "HTTP/1.1\r\n\r\nSuccess", false},
      {"status 2000", "HTTP/1.1 2000 OK\r\n\r\nSuccess", false},
      {"status line not UTF-8", "HTTP/1.1 200 \xC3\x28\r\n\r\nSuccess", false},
      {"bad UTF-8 after the status line does no harm", "HTTP/1.1 200 OK\r\nX: \xFF\r\n\r\nSuccess", true},
      {"words split by other white space", "HTTP/1.1\t200\xC2\xA0OK\r\n\r\nSuccess", true},
      {"head not complete", "HTTP/1.1 200 OK\r\nSuccess", false},
      {"shorter than the head's end", "\r\n", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(exit_check::captive_response_ok(bytes_of(c.reply)), c.ok) << c.name;
}

// ---- Captive probe against a local HTTP server

// Answers each connection with `reply` after the request head has arrived; closes afterwards only when
// `close` is set. The request heads it saw come out of `requests`.
class HttpServer {
 public:
  // Binding to port 0 lets the system pick a free port, which port() reports back to the probe.
  HttpServer(qv::async::Executor ex, std::string reply, bool close)
      : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    // Each served connection sends its request head into this channel; request() takes them out
    // one at a time.
    auto [tx, rx] = qv::async::channel<std::string>(16);
    requests_ = std::move(rx);
    task_ = qv::async::AbortOnDrop<void>(
        qv::async::spawn(ex, accept_loop(acceptor_, std::make_shared<const std::string>(std::move(reply)), close, tx)));
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  awaitable<std::string> request() {
    // Waits up to 5 s. "(none)" means the wait timed out or the channel gave nothing.
    auto r = co_await qv::async::timeout(5s, requests_.recv());
    co_return (r && *r) ? **r : std::string("(none)");
  }

 private:
  static awaitable<void> serve(tcp::socket socket, std::shared_ptr<const std::string> reply, bool close,
                               qv::async::Sender<std::string> out) {
    std::string head;
    auto [ec, n] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // async_read_until may read past the delimiter, so the head is trimmed to the count up to and
    // including the blank line.
    head.resize(n);
    co_await out.send(std::move(head));
    co_await asio::async_write(socket, asio::buffer(*reply), as_tuple(asio::use_awaitable));
    // When `close` is false, the loop below keeps the connection open until the client ends it, so
    // the probe cannot rely on end of stream.
    if (close) co_return;
    std::array<char, 256> sink;
    for (;;) {
      auto [rec, m] = co_await socket.async_read_some(asio::buffer(sink), as_tuple(asio::use_awaitable));
      if (rec) co_return;
    }
  }
  static awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const std::string> reply,
                                     bool close, qv::async::Sender<std::string> out) {
    for (;;) {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      // Each connection gets its own task so the loop can accept the next one right away.
      qv::async::spawn(acceptor->get_executor(), serve(std::move(socket), reply, close, out));
    }
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  qv::async::Receiver<std::string> requests_;
  qv::async::AbortOnDrop<void> task_;
};

// Builds a probe with an explicit host, port and limit, keeping the default path.
exit_check::HttpCaptiveProbe captive_probe(std::string host, std::uint16_t port, Clock::duration timeout) {
  exit_check::CaptiveConfig config;
  config.host = std::move(host);
  config.port = port;
  config.timeout = timeout;
  return exit_check::HttpCaptiveProbe(std::move(config));
}

TEST(CaptiveProbe, AgainstALocalServer) {
  const std::string ok_head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool close;
    bool ok;
  };
  // The flags control whether the probe can see end of stream; `ok` is the expected verdict.
  const Case cases[] = {
      {"page then close", ok_head + "<HTML>Success</HTML>", true, true},
      // Reading stops 1024 body bytes after the head, without waiting for the end of the stream.
      {"page held open", ok_head + "Success" + std::string(1100, ' '), false, true},
      {"short page held open runs out of time", ok_head + "Success", false, false},
      {"portal redirect", "HTTP/1.1 302 Found\r\nLocation: http://portal.test/\r\n\r\nSuccess", true, false},
      // More than 16,383 bytes without the head's end: reading stops and the judge says no.
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'h'), false, false},
  };
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (const Case& c : cases) {
      HttpServer server(ex, c.reply, c.close);
      // "localhost" goes through the operating system's resolver; its addresses are tried in order.
      auto probe = captive_probe("localhost", server.port(), 1s);
      const auto started = Clock::now();
      EXPECT_EQ(co_await probe.start(), c.ok) << c.name;
      // Only the case whose name ends in "runs out of time" may reach the limit; the others must
      // end sooner.
      const bool timed_out = Clock::now() - started >= 1s;
      EXPECT_EQ(timed_out, std::string_view(c.name).ends_with("runs out of time")) << c.name;
      // Every case, the refused ones included, must have sent exactly this HTTP/1.0 request.
      EXPECT_EQ(co_await server.request(),
                "GET /hotspot-detect.html HTTP/1.0\r\nHost: localhost\r\nUser-Agent: Quorvanta-Windows/1.0.0\r\n"
                "Connection: close\r\n\r\n")
          << c.name;
    }
  });
}

TEST(CaptiveProbe, UnreachableIsFalse) {
  run([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::uint16_t port = 0;
    {
      // The acceptor is opened and then closed at the end of this block, leaving a port with no
      // listener, so the connect is refused.
      tcp::acceptor closed(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      port = closed.local_endpoint().port();
    }
    auto refused = captive_probe("127.0.0.1", port, 2s);
    EXPECT_FALSE(co_await refused.start());
  });
}

// ---- Exit check

// The trace endpoint: TLS with the given certificate, then one answer to the request.
enum class Answer { Ok, Http10, Exactly12, Eleven, Moved, Stall };

// What the trace server saw on one connection, for checking SNI and the request.
struct Seen {
  std::string server_name;  // SNI
  std::string request;      // the request head, empty when the handshake failed
};

class TraceServer {
 public:
  // Certificate chain and key are PEM text from test data; the "untrusted" pair is not signed by
  // ca.crt.
  TraceServer(qv::async::Executor ex, const std::string& cert, const std::string& key, Answer answer)
      : ctx_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)),
        acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    ctx_->use_certificate_chain(asio::buffer(cert));
    ctx_->use_private_key(asio::buffer(key), asio::ssl::context::pem);
    auto [tx, rx] = qv::async::channel<Seen>(16);
    seen_ = std::move(rx);
    task_ = qv::async::AbortOnDrop<void>(qv::async::spawn(ex, accept_loop(acceptor_, ctx_, answer, tx)));
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  awaitable<std::optional<Seen>> seen(Clock::duration limit = 5s) {
    auto s = co_await qv::async::timeout(limit, seen_.recv());
    co_return s ? *s : std::nullopt;
  }

 private:
  static awaitable<void> serve(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx, Answer answer,
                               qv::async::Sender<Seen> out) {
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *ctx);
    auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server, as_tuple(asio::use_awaitable));
    Seen seen;
    // The server name is read whether or not the handshake succeeded, so SNI is checked even when
    // verification fails.
    if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) seen.server_name = name;
    if (!hs) {
      auto [ec, n] = co_await asio::async_read_until(tls, asio::dynamic_buffer(seen.request), "\r\n\r\n",
                                                     as_tuple(asio::use_awaitable));
      if (!ec) seen.request.resize(n);
    }
    // Sent for every connection, failed handshakes included, so seen() never has to wait for its
    // timeout.
    co_await out.send(std::move(seen));
    if (hs) co_return;
    std::string reply;
    switch (answer) {
      case Answer::Ok:
        reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfl=1\nh=trace.test\n";
        break;
      case Answer::Http10:
        reply = "HTTP/1.0 200 OK\r\n\r\nfl=1\n";
        break;
      case Answer::Exactly12:
        // Exactly the 12 bytes the probe compares, then the connection closes.
        reply = "HTTP/1.1 200";
        break;
      case Answer::Eleven:
        // One byte short, so the probe's exact read of 12 bytes fails.
        reply = "HTTP/1.1 20";
        break;
      case Answer::Moved:
        reply = "HTTP/1.1 301 Moved Permanently\r\nLocation: https://trace.test/\r\n\r\n";
        break;
      case Answer::Stall:
        break;
    }
    if (!reply.empty()) co_await asio::async_write(tls, asio::buffer(reply), as_tuple(asio::use_awaitable));
    // Every answer except Stall returns here, ending the connection. Stall writes nothing and then
    // reads until the client goes away, so the probe waits out its overall limit.
    if (answer != Answer::Stall) co_return;
    std::array<char, 256> sink;
    for (;;) {
      auto [rec, m] = co_await tls.async_read_some(asio::buffer(sink), as_tuple(asio::use_awaitable));
      if (rec) co_return;
    }
  }
  static awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<asio::ssl::context> ctx,
                                     Answer answer, qv::async::Sender<Seen> out) {
    for (;;) {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      qv::async::spawn(acceptor->get_executor(), serve(std::move(socket), ctx, answer, out));
    }
  }

  std::shared_ptr<asio::ssl::context> ctx_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  qv::async::Receiver<Seen> seen_;
  qv::async::AbortOnDrop<void> task_;
};

// A scripted SOCKS5 relay standing in for ours: answers the greeting with `method`, then either sends
// `reply` after the request or, when `reply` is empty, succeeds and splices the connection to
// 127.0.0.1:`forward_to`. `silent` accepts and never answers. What followed the greeting (the CONNECT
// request) comes out of `requests`.
struct RelayScript {
  // The method byte sent back for the greeting; anything other than {5, 0} makes serve drain the
  // rest and report it.
  std::array<std::uint8_t, 2> method{5, 0};
  Bytes reply;
  // Loopback port that a relay with an empty `reply` connects to and splices.
  std::uint16_t forward_to = 0;
  bool silent = false;
};

class FakeRelay {
 public:
  FakeRelay(qv::async::Executor ex, RelayScript script)
      : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    auto [tx, rx] = qv::async::channel<Bytes>(16);
    requests_ = std::move(rx);
    task_ = qv::async::AbortOnDrop<void>(
        qv::async::spawn(ex, accept_loop(acceptor_, std::make_shared<const RelayScript>(std::move(script)), tx)));
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  awaitable<std::optional<Bytes>> request(Clock::duration limit = 5s) {
    auto r = co_await qv::async::timeout(limit, requests_.recv());
    co_return r ? *r : std::nullopt;
  }

 private:
  // After one direction ends, its sending side is shut down so the peer sees end of stream while
  // the other direction can still finish.
  static awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    std::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // Everything the client sends until it closes.
  static awaitable<Bytes> drain(tcp::socket& socket) {
    Bytes all;
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
      // Adds the bytes of the last read too, even when it also returned the error that ends the
      // loop.
      all.insert(all.end(), buf.begin(), buf.begin() + n);
      if (ec) co_return all;
    }
  }
  static awaitable<void> serve(tcp::socket client, std::shared_ptr<const RelayScript> script,
                               qv::async::Sender<Bytes> out) {
    if (script->silent) {
      auto everything = co_await drain(client);
      co_await out.send(std::move(everything));
      co_return;
    }
    std::array<std::uint8_t, 3> greeting{};
    // The probe's greeting is always 3 bytes.
    if (co_await qv::mux::read_exact(client, asio::buffer(greeting))) co_return;
    co_await qv::mux::write_all(client, asio::buffer(script->method));
    if (script->method != std::array<std::uint8_t, 2>{5, 0}) {
      auto rest = co_await drain(client);
      co_await out.send(std::move(rest));
      co_return;
    }
    // VER CMD RSV ATYP, the name's length, the name and the port.
    Bytes request(5);
    if (co_await qv::mux::read_exact(client, asio::buffer(request))) {
      // A connection that closes before a CONNECT request (the 256-byte name case) is reported as
      // empty bytes, so the test sees size 0.
      co_await out.send(Bytes());
      co_return;
    }
    // The rest of the request is sized from the name length byte: 5 + 10 + 2 = 17 bytes for
    // "trace.test".
    request.resize(5 + request[4] + 2);
    if (co_await qv::mux::read_exact(client, asio::buffer(request.data() + 5, request.size() - 5))) co_return;
    co_await out.send(Bytes(request));
    if (!script->reply.empty()) {
      co_await qv::mux::write_all(client, asio::buffer(script->reply));
      // After a scripted reply, the relay keeps the socket until the probe closes it.
      co_await drain(client);
      co_return;
    }
    tcp::socket target(client.get_executor());
    const tcp::endpoint to(asio::ip::address_v4::loopback(), script->forward_to);
    auto [ec] = co_await target.async_connect(to, as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Success reply with IPv4 loopback as the bound address, then the port big-endian; after it,
    // bytes go both ways unchanged.
    Bytes ok{5, 0, 0, 1, 127, 0, 0, 1};
    ok.push_back(static_cast<std::uint8_t>(to.port() >> 8));
    ok.push_back(static_cast<std::uint8_t>(to.port() & 0xFF));
    co_await qv::mux::write_all(client, asio::buffer(ok));
    co_await qv::async::both(copy(client, target), copy(target, client));
  }
  static awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const RelayScript> script,
                                     qv::async::Sender<Bytes> out) {
    for (;;) {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      qv::async::spawn(acceptor->get_executor(), serve(std::move(socket), script, out));
    }
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  qv::async::Receiver<Bytes> requests_;
  qv::async::AbortOnDrop<void> task_;
};

// Wraps the constructor in an awaitable so that it matches the relay_for shape run_tls_cases
// expects.
awaitable<FakeRelay> make_relay(qv::async::Executor ex, RelayScript script) { co_return FakeRelay(ex, script); }

// The target trusts the test root from ca.crt as well. `port` replaces 443 so the CONNECT names
// the local trace server.
exit_check::HttpsExitCheck check_for(const std::string& host, std::uint16_t port, Clock::duration overall = 8s) {
  exit_check::ExitCheckOptions options;
  options.port = port;
  options.overall = overall;
  return exit_check::HttpsExitCheck(
      qv::tls::testing::exit_check_target_with_roots(host, exit_check::kTracePath, testdata("ca.crt")), options);
}

// The relay's side of the SOCKS phase decides alone: the endpoint is never reached.
TEST(ExitCheck, SocksPhaseAnswers) {
  struct Case {
    const char* name;
    RelayScript script;
    std::size_t host_length;
    std::size_t request_size;  // bytes the relay got after the greeting
  };
  // Reply code 4 with a 4-byte domain "host" and port 80 as the bound address.
  const Bytes refused_domain{5, 4, 0, 3, 4, 'h', 'o', 's', 't', 0, 80};
  // Each script must make the check false. For "name of 255 bytes", reply code 1 refuses after the
  // full 262-byte request. "address type 2" has reply code 0 but is still expected to fail.
  const Case cases[] = {
      {"method refused: no CONNECT", {{5, 0xFF}, {}, 0, false}, 10, 0},
      {"host unreachable", {{5, 0}, refused_domain, 0, false}, 10, 17},
      {"address type 2", {{5, 0}, Bytes{5, 0, 0, 2, 1, 2, 3, 4, 5, 6}, 0, false}, 10, 17},
      {"name of 255 bytes is sent", {{5, 0}, Bytes{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, 0, false}, 255, 262},
      {"name of 256 bytes is not", {{5, 0}, Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 0, false}, 256, 0},
  };
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (const Case& c : cases) {
      FakeRelay relay(ex, c.script);
      auto check = check_for(std::string(c.host_length, 'a'), 443);
      EXPECT_FALSE(co_await check.start(relay.port())) << c.name;
      auto request = co_await relay.request();
      CO_ASSERT_TRUE(request);
      EXPECT_EQ(request->size(), c.request_size) << c.name;
    }
  });
}

// A host that is no valid TLS server name ends the run after the SOCKS phase, before any handshake.
TEST(ExitCheck, BadProbeHost) {
  run([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    RelayScript script;
    // Reply code 0 with an IPv4 bound address, so the SOCKS phase says yes and the run reaches the
    // server-name step.
    script.reply = Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
    FakeRelay relay(ex, script);
    auto check = check_for("bad host", 443);
    // probe_https is called directly because start() would fold the error into false.
    auto outcome = co_await exit_check::probe_https(check, relay.port());
    CO_ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "tunnel: bad probe host");
  });
}

struct TlsCase {
  const char* name;
  std::string host;
  const char* cert;  // file stem in testdata
  Answer answer;
  bool ok;
};

// The "wrong host name" case sends SNI for wrong.test to a certificate for trace.test, so
// verification fails and no request is sent; "untrusted" fails the same way.
const std::vector<TlsCase>& tls_cases() {
  static const std::vector<TlsCase> cases = {
      {"pass", "trace.test", "trace", Answer::Ok, true},
      {"exactly the 12 bytes, then closed", "trace.test", "trace", Answer::Exactly12, true},
      {"11 bytes, then closed", "trace.test", "trace", Answer::Eleven, false},
      {"HTTP/1.0 200", "trace.test", "trace", Answer::Http10, false},
      {"301", "trace.test", "trace", Answer::Moved, false},
      {"wrong host name", "wrong.test", "trace", Answer::Ok, false},
      {"untrusted certificate", "trace.test", "untrusted", Answer::Ok, false},
      {"stalls after the handshake", "trace.test", "trace", Answer::Stall, false},
  };
  return cases;
}

// Runs every TLS case through the relay that `relay_for` gives for a trace endpoint's port.
template <class RelayFor>
awaitable<void> run_tls_cases(RelayFor relay_for) {
  const auto ex = co_await asio::this_coro::executor;
  for (const TlsCase& c : tls_cases()) {
    TraceServer server(ex, testdata(std::string(c.cert) + ".crt"), testdata(std::string(c.cert) + ".key"), c.answer);
    auto relay = co_await relay_for(server.port());
    // The overall limit is shortened to 1 s so the Stall case finishes quickly.
    auto check = check_for(c.host, server.port(), 1s);
    const auto started = Clock::now();
    EXPECT_EQ(co_await check.start(relay.port()), c.ok) << c.name;
    // Only Stall may reach the limit; every other case must end sooner.
    EXPECT_EQ(Clock::now() - started >= 1s, c.answer == Answer::Stall) << c.name;
    auto seen = co_await server.seen();
    CO_ASSERT_TRUE(seen);
    // SNI matches the configured host in every case, since it is sent before verification.
    EXPECT_EQ(seen->server_name, c.host) << c.name;
    const bool verified = c.host == "trace.test" && std::string_view(c.cert) == "trace";
    EXPECT_EQ(seen->request, verified ? "GET /cdn-cgi/trace HTTP/1.1\r\nHost: trace.test\r\n"
                                        "User-Agent: Quorvanta-Windows/1.0.0\r\nConnection: close\r\n\r\n"
                                      : "")
        << c.name;
  }
}

TEST(ExitCheck, TlsThroughAScriptedRelay) {
  run([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // Named first: g++ 12 mishandles a capturing lambda inside a co_await expression.
    auto relay_for = [ex](std::uint16_t endpoint) {
      RelayScript script;
      script.forward_to = endpoint;
      return make_relay(ex, script);
    };
    co_await run_tls_cases(relay_for);
  });
}

// ---- End to end: our relay and the phone simulator's SOCKS server

#define START_SIM(sim, scenario)                             \
  auto sim##_started = PhoneSim::start(scenario);            \
  if (!sim##_started) GTEST_SKIP() << sim##_started.error(); \
  PhoneSim& sim = **sim##_started

// The simulated phone's SOCKS server maps both test names to loopback. The port comes from the
// CONNECT request, i.e. the trace server's port.
constexpr const char* kSocksPhone = R"({"phones":[{"serial":"S1","device_id":1,"pair_record":false,
    "services":["socks"],"socks":{"hosts":{"trace.test":"127.0.0.1","wrong.test":"127.0.0.1"}}}]})";

// Serial S1 and device id 1 match the phone in kSocksPhone; the mux endpoint is the simulator's
// usbmuxd port.
qv::phone::PhoneTarget exit_target_of(const PhoneSim& sim) {
  return {"S1", 1, qv::mux::Endpoint(asio::ip::address_v4::loopback(), sim.usbmuxd_port())};
}

// Gives a bare port the port() accessor run_tls_cases calls on its relay.
struct Port {
  std::uint16_t value;
  std::uint16_t port() const { return value; }
};
awaitable<Port> same_port(std::uint16_t port) { co_return Port{port}; }

TEST(ExitCheckSim, TlsThroughOurRelay) {
  START_SIM(sim, kSocksPhone);
  run([&]() -> awaitable<void> {
    auto relay = co_await qv::forwarder::start(exit_target_of(sim));
    CO_ASSERT_TRUE(relay);
    const std::uint16_t port = relay->port();
    // The same real relay serves every case; the CONNECT request tells the phone which trace
    // server port to reach.
    auto relay_for = [port](std::uint16_t) { return same_port(port); };
    co_await run_tls_cases(relay_for);
  });
}

// A relay whose phone answers the greeting and then stays silent fails the run when the 4 s SOCKS phase
// ends (the system's own limits, in real time).
TEST(ExitCheckSim, SilentRelayAtFourSeconds) {
  START_SIM(sim, kSocksPhone);
  // After this setting the phone answers the greeting and then stays silent, so the run stalls
  // inside the SOCKS phase.
  auto set = sim.control(R"({"cmd":"phone","serial":"S1","set":{"socks":{"silent_after_greeting":true}}})");
  ASSERT_TRUE(set) << set.error();
  run([&]() -> awaitable<void> {
    auto relay = co_await qv::forwarder::start(exit_target_of(sim));
    CO_ASSERT_TRUE(relay);
    // Default options keep the real 4 s SOCKS limit and 8 s overall limit, so the 4–5 s window
    // checks that the SOCKS limit ended the run.
    exit_check::HttpsExitCheck check(
        qv::tls::testing::exit_check_target_with_roots("trace.test", exit_check::kTracePath, testdata("ca.crt")));
    const auto started = Clock::now();
    EXPECT_FALSE(co_await check.start(relay->port()));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 5s);
  });
}

// A host name longer than SOCKS allows ends the run after the greeting: the phone never sees a CONNECT.
TEST(ExitCheckSim, HostNameTooLongForSocks) {
  START_SIM(sim, kSocksPhone);
  run([&]() -> awaitable<void> {
    auto relay = co_await qv::forwarder::start(exit_target_of(sim));
    CO_ASSERT_TRUE(relay);
    // 256 bytes is one more than the SOCKS length byte allows, so the request is never sent.
    auto check = check_for(std::string(256, 'a'), 443);
    EXPECT_FALSE(co_await check.start(relay->port()));
  });
  // Queried after the run: the phone's SOCKS state must list no connects at all.
  auto state = sim.control(R"({"cmd":"state","serial":"S1","service":"socks"})");
  ASSERT_TRUE(state) << state.error();
  const auto* connects = state->find("state") ? state->find("state")->find("connects") : nullptr;
  EXPECT_TRUE(connects == nullptr || connects->as_array()->empty());
}

}  // namespace
