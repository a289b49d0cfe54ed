// The relay and the UDP bridge end to end: real clients (curl, a SOCKS5 UDP client) through our relay,
// the phone simulator's usbmuxd and its SOCKS5 server, to real targets on this machine. Linux only: the
// simulator is a Python program; elsewhere the tests skip.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qv-base/co_test.h"
#include "qv-phone/forwarder.h"
#include "qv-phone/socket_test.h"
#include "testing/support/phonesim.h"

namespace qv::forwarder {
namespace {

using namespace std::chrono_literals;
using namespace qv::socket_test;
using asio::ip::udp;

// A target server on loopback whose connections the test takes one by one.
struct Target {
  // Bound to port 0 so the system picks a free port; port() reads back the one chosen.
  tcp::acceptor acceptor;
  explicit Target(async::Executor ex, asio::ip::address address = asio::ip::address_v4::loopback())
      : acceptor(ex, tcp::endpoint(address, 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Connections that arrive before this is awaited wait in the listen backlog, so a test may
  // accept after the CONNECT reply has come back; an accept error throws out of the coroutine.
  async::awaitable<tcp::socket> next() { co_return co_await acceptor.async_accept(asio::use_awaitable); }
};

// Tests in this fixture are skipped rather than failed when the simulator cannot start, and each
// test talks to the one phone, serial S1, through a relay of its own.
class RelayThroughPhonesim : public ::testing::Test {
 protected:
  // One simulator for the suite (it takes seconds to start and stop); a relay of its own per test.
  static void SetUpTestSuite() {
    // The configuration gives the simulator one phone, device id 1, serving only socks; SetUp's
    // target must use the same serial and id.
    auto sim = qv::testing::PhoneSim::start(
        R"({"phones":[{"serial":"S1","device_id":1,"pair_record":false,"services":["socks"]}]})");
    // On failure the error is kept so that every test's SetUp can skip with the reason instead of
    // failing.
    if (sim) {
      sim_ = std::move(*sim);
    } else {
      sim_error_ = sim.error();
    }
  }
  // Resetting the pointer stops the simulator once, after the last test of the suite.
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    if (!sim_) GTEST_SKIP() << sim_error_;
    // The relay reaches the phone through the simulator's usbmuxd on loopback, at the port the
    // simulator reports.
    target_ = {"S1", 1, tcp::endpoint(asio::ip::address_v4::loopback(), sim_->usbmuxd_port())};
    // block_on runs the coroutine to its end; if start fails, handle_ stays empty and the
    // assertion below fails the test.
    rt_.block_on([&]() -> async::awaitable<void> {
      auto handle = co_await start(target_);
      if (handle) handle_.emplace(std::move(*handle));
    }());
    ASSERT_TRUE(handle_.has_value());
  }

  // A client past the greeting and CONNECT to `address` (ATYP and address bytes), with the reply read.
  async::awaitable<std::pair<tcp::socket, Bytes>> connect_through(Bytes address) {
    // The relay's client port comes from handle_, so SetUp must have succeeded before this runs.
    tcp::socket c(co_await asio::this_coro::executor);
    co_await c.async_connect({asio::ip::address_v4::loopback(), handle_->port()}, asio::use_awaitable);
    const Bytes greeting = {5, 1, 0};
    const Bytes head = {5, 1, 0};
    // Greeting (version 5, one method, no authentication) and CONNECT (version 5, command 1,
    // reserved 0) go in one write, so the relay must accept a request that arrives before it
    // answers the greeting.
    co_await write(c, cat(greeting, head, address));
    const Bytes answer = co_await read_n(c, 2);
    EXPECT_EQ(answer, (Bytes{5, 0}));
    // The reply's fourth byte is its ATYP: 4 means 16 address bytes plus 2 port bytes (18),
    // anything else is read as 4 plus 2 (6). An IPv4 reply is thus 4 + 6 = 10 bytes in all.
    const Bytes reply = co_await read_n(c, 4);
    Bytes rest;
    // If the connection ends before four bytes, rest stays empty and the short reply goes back for
    // the test to check.
    if (reply.size() == 4) rest = co_await read_n(c, reply[3] == 4 ? 18 : 6);
    co_return std::pair<tcp::socket, Bytes>{std::move(c), cat(reply, rest)};
  }

  static Bytes ipv4(std::uint16_t port) { return cat(Bytes{1, 127, 0, 0, 1}, port_bytes(port)); }

  // Static so that the simulator outlives each fixture object; gtest creates a new one per test.
  static inline std::unique_ptr<qv::testing::PhoneSim> sim_;
  static inline std::string sim_error_;
  async::Runtime rt_;
  phone::PhoneTarget target_;
  std::optional<ForwarderHandle> handle_;
};

#if !defined(_WIN32)
// Answers every connection with one small HTTP page.
async::awaitable<void> serve_page(tcp::acceptor acceptor) {
  for (;;) {
    // An accept error throws and ends the server; the socket is closed at the end of each pass,
    // which ends the HTTP/1.0 response.
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    asio::streambuf head;
    // kUse yields the error instead of throwing, so a client that leaves mid-request only skips
    // that connection.
    auto [ec, n] = co_await asio::async_read_until(s, head, "\r\n\r\n", kUse);
    if (ec) continue;
    const std::string page = "through the phone\n";
    // The page is 18 bytes, so the header reads Content-Length: 18.
    const std::string response =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" +
        page;
    co_await asio::async_write(s, asio::buffer(response), kUse);
  }
}

// Runs a command and returns its standard output and exit status.
std::pair<std::string, int> run_command(const std::string& command) {
  std::string out;
  // popen with "r" captures only standard output; callers append 2>&1 to get error messages as
  // well.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the wait status of the command, which is 0 only when it exited with status 0.
  return {out, ::pclose(p)};
}

TEST_F(RelayThroughPhonesim, CurlFetchesALocalPageByEveryAddressType) {
  auto ex = rt_.executor();
  tcp::acceptor v4(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::acceptor v6(ex, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
  const std::string port4 = std::to_string(v4.local_endpoint().port());
  const std::string port6 = std::to_string(v6.local_endpoint().port());
  // AbortOnDrop stops both servers when the test body ends, success or not.
  async::AbortOnDrop<void> server4(async::spawn(ex, serve_page(std::move(v4))));
  async::AbortOnDrop<void> server6(async::spawn(ex, serve_page(std::move(v6))));
  const std::string proxy = "127.0.0.1:" + std::to_string(handle_->port());
  const std::string curl = "curl -s -S --max-time 20 ";
  // By name through the proxy, by IPv4 address resolved locally, and by an IPv6 literal; the check
  // below expects ATYPs 3, 1, 4 in this order.
  const std::vector<std::string> commands = {
      curl + "--socks5-hostname " + proxy + " http://localhost:" + port4 + "/",
      curl + "--socks5 " + proxy + " http://127.0.0.1:" + port4 + "/",
      curl + "--socks5-hostname " + proxy + " http://[::1]:" + port6 + "/",
  };
  for (const auto& command : commands) {
    // Standard error is folded into the output so a failing curl's message shows in the failure
    // text.
    auto [out, status] = run_command(command + " 2>&1");
    EXPECT_EQ(status, 0) << command << "\n" << out;
    EXPECT_EQ(out, "through the phone\n") << command;
  }
  auto state = sim_->control(R"({"cmd":"state","serial":"S1","service":"socks"})");
  ASSERT_TRUE(state) << state.error();
  // The last three CONNECTs the phone saw: by name, by IPv4 address, by IPv6 address.
  std::vector<int> atyps;
  // A missing atyp field is recorded as -1, so it fails the comparison instead of crashing.
  for (const auto& c : *state->find("state")->find("connects")->as_array())
    atyps.push_back(static_cast<int>(c.find("atyp")->as_i64().value_or(-1)));
  ASSERT_GE(atyps.size(), 3u);
  // Only the last three count: the simulator is shared by the suite, so earlier tests' CONNECTs
  // are in the list too.
  EXPECT_EQ(std::vector<int>(atyps.end() - 3, atyps.end()), (std::vector<int>{3, 1, 4}));
}
#endif

TEST_F(RelayThroughPhonesim, HalfCloseAndResetPassThrough) {
  rt_.block_on([&]() -> async::awaitable<void> {
    Target target(co_await asio::this_coro::executor);
    {
      // The client ends first and still gets the answer.
      auto [client, reply] = co_await connect_through(ipv4(target.port()));
      // 10 bytes is a reply with an IPv4 bound address, and byte 1 of 0 is success.
      EXPECT_EQ(reply.size(), 10u);
      EXPECT_EQ(reply[1], 0);
      tcp::socket t = co_await target.next();
      co_await write(client, text("question"));
      // Only the sending side is shut, so the client can still read the answer below.
      client.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await read_all(t), text("question"));
      co_await write(t, text("answer"));
      t.shutdown(tcp::socket::shutdown_send);
      std::error_code end;
      EXPECT_EQ(co_await read_all(client, &end), text("answer"));
      // eof, not a reset, shows that the target's orderly end was passed on as one.
      EXPECT_EQ(end, asio::error::eof);
    }
    {
      // The target ends first; the client keeps sending.
      auto [client, reply] = co_await connect_through(ipv4(target.port()));
      tcp::socket t = co_await target.next();
      co_await write(t, text("banner"));
      // The target's end reaches the client while the client's direction stays open for "after".
      t.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await read_all(client), text("banner"));
      co_await write(client, text("after"));
      client.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await read_all(t), text("after"));
    }
    {
      // A reset by the target reaches the client as a reset.
      auto [client, reply] = co_await connect_through(ipv4(target.port()));
      tcp::socket t = co_await target.next();
      // The client must see connection_reset, not an orderly end, so it cannot mistake a cut
      // stream for a whole one.
      reset(t);
      std::error_code end;
      co_await read_all(client, &end);
      EXPECT_EQ(end, asio::error::connection_reset);
    }
    {
      // And a reset by the client reaches the target.
      auto [client, reply] = co_await connect_through(ipv4(target.port()));
      tcp::socket t = co_await target.next();
      reset(client);
      std::error_code end;
      co_await read_all(t, &end);
      EXPECT_EQ(end, asio::error::connection_reset);
    }
  }());
}

TEST_F(RelayThroughPhonesim, RefusedTargetGetsThePhonesReply) {
  rt_.block_on([&]() -> async::awaitable<void> {
    std::uint16_t closed_port;
    {
      // The acceptor closes when gone leaves this scope, so the port it had is most likely refused
      // when the phone connects to it.
      Target gone(co_await asio::this_coro::executor);
      closed_port = gone.port();
    }
    auto [client, reply] = co_await connect_through(ipv4(closed_port));
    CO_ASSERT_EQ(reply.size(), 10u);
    // SOCKS5 reply code 5 is connection refused, passed from the phone to the client unchanged.
    EXPECT_EQ(reply[1], 5) << "connection refused";
    EXPECT_EQ(co_await read_all(client), Bytes{});
  }());
}

// The SOCKS5 UDP client's side: ASSOCIATE, then datagrams to the relay's UDP socket.
TEST_F(RelayThroughPhonesim, UdpEchoComesBackThroughTheBridge) {
  rt_.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket echo(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket echo6(ex, udp::endpoint(asio::ip::address_v6::loopback(), 0));
    const std::uint16_t echo_port = echo.local_endpoint().port();
    const std::uint16_t echo6_port = echo6.local_endpoint().port();
    // Each echo server prefixes the payload with "echo:" and sends it back to whoever sent it,
    // here the phone's side of the bridge.
    auto serve = [](udp::socket s) -> async::awaitable<void> {
      std::array<std::uint8_t, 2048> buf;
      for (;;) {
        udp::endpoint from;
        const std::size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        const std::string reply = "echo:" + std::string(buf.begin(), buf.begin() + n);
        co_await s.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
      }
    };
    async::AbortOnDrop<void> echo_task(async::spawn(ex, serve(std::move(echo))));
    async::AbortOnDrop<void> echo6_task(async::spawn(ex, serve(std::move(echo6))));

    udp::socket mine(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket control(ex);
    co_await control.async_connect({asio::ip::address_v4::loopback(), handle_->port()}, asio::use_awaitable);
    const Bytes associate = {5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1};
    co_await write(control, cat(associate, port_bytes(mine.local_endpoint().port())));
    const Bytes answer = co_await read_n(control, 2);
    EXPECT_EQ(answer, (Bytes{5, 0}));
    const Bytes reply = co_await read_n(control, 10);
    CO_ASSERT_EQ(reply.size(), 10u);
    CO_ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
    // The relay's UDP endpoint: loopback, with the port from the reply's last two bytes, high byte
    // first.
    const udp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(reply[8] << 8 | reply[9]));

    // UDP request header: two reserved bytes, fragment 0, ATYP 1, address and port of the echo
    // target; the IPv6 header below uses ATYP 4 and 16 address bytes.
    const Bytes v4 = cat(Bytes{0, 0, 0, 1, 127, 0, 0, 1}, port_bytes(echo_port));
    Bytes v6 = {0, 0, 0, 4};
    const auto loop6 = asio::ip::address_v6::loopback().to_bytes();
    v6.insert(v6.end(), loop6.begin(), loop6.end());
    v6 = cat(v6, port_bytes(echo6_port));
    std::vector<Bytes> headers;
    headers.push_back(v4);
    headers.push_back(v6);
    for (const Bytes& header : headers) {
      const Bytes datagram = cat(header, text("ping"));
      co_await mine.async_send_to(asio::buffer(datagram), relay, asio::use_awaitable);
      std::array<std::uint8_t, 2048> buf;
      udp::endpoint from;
      // Either the echo arrives or 5 s pass; index 1 means the datagram was lost somewhere along
      // the bridge.
      auto r = co_await async::either(mine.async_receive_from(asio::buffer(buf), from, kUse), async::sleep(5s));
      CO_ASSERT_EQ(r.index(), 0u);
      auto [ec, n] = std::get<0>(r);
      EXPECT_EQ(from, relay);
      // The answer carries the same header as the request, since it comes from the address that
      // was asked for.
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), cat(header, text("echo:ping")));
    }
  }());
}

// A phone that never answers the switch to frames: the association ends within the handshake limit, and
// at once when its client leaves; either way the phone stream is closed.
TEST_F(RelayThroughPhonesim, SilentPhoneHoldsNoAssociation) {
  // Reads the simulator's count of open socks streams for the phone; -1 when the state cannot be
  // read.
  auto open_at_phone = [] {
    auto r = sim_->control(R"({"cmd":"state","serial":"S1","service":"socks"})");
    const auto* state = r ? r->find("state") : nullptr;
    const auto* open = state ? state->find("open") : nullptr;
    return open && open->as_i64() ? *open->as_i64() : -1;
  };
  // From now on the simulated phone answers the greeting and then stays silent.
  ASSERT_TRUE(sim_->control(R"({"cmd":"phone","serial":"S1","set":{"socks":{"silent_after_greeting":true}}})"));
  rt_.block_on([&]() -> async::awaitable<void> {
    auto wait_until_closed_at_phone = [&]() -> async::awaitable<bool> {
      // Polls for up to 100 × 50 ms = 5 s.
      for (int i = 0; i < 100 && open_at_phone() != 0; ++i) co_await async::sleep(50ms);
      co_return open_at_phone() == 0;
    };
    const Bytes associate = {5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 0};
    for (int round = 0; round < 2; ++round) {
      const bool client_leaves = round == 1;
      // A client that leaves needs no limit to be let go.
      Options options;
      // With an hour's limit in the second round, only the client's leaving can free the phone
      // stream within the 5 s poll.
      options.handshake_timeout = client_leaves ? Duration(1h) : Duration(1s);
      // A relay of its own per round, so the option applies.
      auto relay = co_await start(target_, options);
      CO_ASSERT_TRUE(relay.has_value());
      tcp::socket c = co_await connect_to(relay->port());
      co_await write(c, associate);
      const Bytes answer = co_await read_n(c, 2);
      EXPECT_EQ(answer, (Bytes{5, 0}));
      if (client_leaves) {
        c.close();
      } else {
        auto r = co_await async::either(read_all(c), async::sleep(5s));
        CO_ASSERT_EQ(r.index(), 0u);
        // An empty read ending within 5 s shows that the relay closed the client after the 1 s
        // limit without any reply.
        EXPECT_EQ(std::get<0>(r), Bytes{}) << "no reply, then the end";
      }
      EXPECT_TRUE(co_await wait_until_closed_at_phone()) << (client_leaves ? "the client left" : "the limit passed");
    }
  }());
  // Clears the setting so later tests on the shared simulator get a phone that answers.
  ASSERT_TRUE(sim_->control(R"({"cmd":"phone","serial":"S1","set":{"socks":{}}})"));
}

TEST_F(RelayThroughPhonesim, ReleaseDuringTransfersClosesEverything) {
  rt_.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Target target(ex);
    std::vector<tcp::socket> clients, targets;
    for (int i = 0; i < 4; ++i) {
      auto [c, reply] = co_await connect_through(ipv4(target.port()));
      clients.push_back(std::move(c));
      targets.push_back(co_await target.next());
    }
    // Both directions busy.
    const Bytes chunk(1 << 20, 0x42);
    // Writes until the first error; the socket is taken by reference, so clients and targets must
    // not be resized while pumps run.
    auto pump = [](tcp::socket& s, const Bytes& data) -> async::awaitable<void> {
      for (;;) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kUse);
        if (ec) co_return;
      }
    };
    std::vector<async::JoinHandle<void>> pumps;
    for (auto& c : clients) pumps.push_back(async::spawn(ex, pump(c, chunk)));
    for (auto& t : targets) pumps.push_back(async::spawn(ex, pump(t, chunk)));
    // Gives the transfers time to fill the buffers before the release.
    co_await async::sleep(100ms);

    // The port is read before the handle is reset, since handle_ is empty afterwards.
    const std::uint16_t port = handle_->port();
    handle_.reset();
    // Every relayed connection ends, on the client's side and, through the phone, on the target's.
    for (auto& c : clients) co_await read_all(c);
    // Every pump ends only once its write fails, on both the client and the target side.
    for (auto& p : pumps) co_await p.join();
    tcp::socket late(ex);
    // kUse reports the failure as a value; a refused connect shows that the listener is gone.
    auto [ec] = co_await late.async_connect({asio::ip::address_v4::loopback(), port}, kUse);
    EXPECT_TRUE(ec) << "the listener is closed";
  }());
}

}  // namespace
}  // namespace qv::forwarder
