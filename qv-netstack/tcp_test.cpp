// TCP sessions through the whole engine: a guest on the device, the engine, the SOCKS5 stand-in and a
// server on 127.0.0.1.
#include "qv-netstack/tcp.h"

#include <gtest/gtest.h>
#include <asio/read.hpp>
#include <asio/write.hpp>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <atomic>
#include <random>

#include "qv-base/co_test.h"
#include "qv-base/log.h"
#include "qv-netstack/stack.h"
#include "qv-netstack/test_support.h"
#include "testing/support/quick_netns.h"
#include "testing/support/tcp_state.h"
#include "testing/support/two_way.h"

namespace qv::tcp {
namespace {

using async::awaitable;
using namespace std::chrono_literals;
using testing::EngineRig;
using testing::ep;
using testing::Guest;
using testing::LocalServer;
using Record = LocalServer::Record;
using async::kUse;

const std::string kDst = "203.0.113.10";

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  return v;
}

awaitable<void> write(asio::ip::tcp::socket& s, std::span<const std::uint8_t> d) {
  co_await asio::async_write(s, asio::buffer(d.data(), d.size()), kUse);
}

// Echoes until the guest's side ends, then closes in order.
awaitable<void> echo(asio::ip::tcp::socket& s, Record& r) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) {
      r.finish(ec);
      co_return;
    }
    r.append({buf.data(), n});
    co_await write(s, {buf.data(), n});
  }
}

TEST(TcpSession, DataBothWaysAndAnOrderlyCloseOnBothSides) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalServer server(ex, echo);
    EngineRig rig;
    rig.ports[7] = server.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    auto c = g.connect(ep("198.18.0.1", 40001), ep(kDst, 7));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).established; }));
    auto data = pattern(100000);
    g.send(c, data);  // right after the handshake, before CONNECT has gone through
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).received.size() >= data.size(); }));
    EXPECT_EQ(g.view(c).received, data);
    g.close(c);
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).fin_received; }));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return !server.record().end.empty(); }));
    EXPECT_EQ(server.record().end, "eof");
    EXPECT_EQ(server.record().received, data);
    co_await async::sleep(50ms);
    EXPECT_FALSE(g.view(c).reset);
    EXPECT_EQ(rig.standin->stats().resets, 0u);
    auto r = co_await rig.stop();
    EXPECT_TRUE(r.has_value());
  }());
}

TEST(TcpSession, HalfCloseEachWay) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto reply = pattern(300000, 9);
    // Guest closes first: the server reads to the end, then answers and closes.
    LocalServer answers(ex, [&](asio::ip::tcp::socket& s, Record& r) -> awaitable<void> {
      co_await LocalServer::read_to_end(s, r);
      co_await write(s, reply);
    });
    // Server closes first: it says bye, shuts its side and keeps reading.
    LocalServer bye(ex, [](asio::ip::tcp::socket& s, Record& r) -> awaitable<void> {
      static const std::uint8_t kBye[] = {'b', 'y', 'e'};
      co_await write(s, kBye);
      s.shutdown(asio::socket_base::shutdown_send);
      co_await LocalServer::read_to_end(s, r);
    });
    EngineRig rig;
    rig.ports[80] = answers.port();
    rig.ports[81] = bye.port();
    co_await rig.start();
    Guest& g = *rig.guest;

    auto a = g.connect(ep("198.18.0.1", 40002), ep(kDst, 80));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(a).established; }));
    auto up = pattern(50000, 3);
    g.send(a, up);
    g.close(a);
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(a).fin_received; }));
    EXPECT_EQ(g.view(a).received, reply);  // everything before the FIN
    EXPECT_EQ(answers.record().received, up);
    EXPECT_EQ(answers.record().end, "eof");

    auto b = g.connect(ep("198.18.0.1", 40003), ep(kDst, 81));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(b).fin_received; }));
    auto got = g.view(b).received;
    EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
    auto more = pattern(20000, 5);
    g.send(b, more);  // still flows after the relay closed its side
    g.close(b);
    CO_ASSERT_TRUE(co_await Guest::until([&] { return bye.record().end == "eof"; }));
    EXPECT_EQ(bye.record().received, more);
    co_await async::sleep(50ms);
    EXPECT_FALSE(g.view(a).reset);
    EXPECT_FALSE(g.view(b).reset);
    co_await rig.stop();
  }());
}

TEST(TcpSession, ABurstFromTheRelayArrivesWholeAndInOrder) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto big = pattern(2 * 1024 * 1024, 1);  // far more than the channel's 8 x 16 KiB
    LocalServer source(ex, [&](asio::ip::tcp::socket& s, Record&) -> awaitable<void> { co_await write(s, big); });
    EngineRig rig;
    rig.ports[19] = source.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    auto c = g.connect(ep("198.18.0.1", 40004), ep(kDst, 19));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).fin_received; }, 20s));
    EXPECT_TRUE(g.view(c).received == big);
    co_await rig.stop();
  }());
}

TEST(TcpSession, RefusedConnectResetsTheGuestAndLogsOnce) {
  log::Capture cap(log::LevelFilter::Debug);
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    EngineRig rig;  // no ports: the stand-in refuses every target
    co_await rig.start();
    Guest& g = *rig.guest;
    auto t0 = std::chrono::steady_clock::now();
    auto c = g.connect(ep("198.18.0.1", 40005), ep(kDst, 443));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).reset; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    co_await rig.stop();
  }());
  std::vector<log::Record> failed;
  for (auto& r : cap.records()) {
    if (r.message == "socks connect failed") failed.push_back(r);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "qv_netstack::tcp");
  EXPECT_EQ(failed[0].fields, (std::vector<log::Field>{{"target", "203.0.113.10:443"}, {"error", "socks reply 5"}}));
}

TEST(TcpSession, IdleLimitResetsBothSidesAndFollowsTheLatestByte) {
  log::Capture cap(log::LevelFilter::Debug);
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalServer silent(ex, LocalServer::read_to_end);
    EngineRig rig;
    rig.ports[22] = silent.port();
    rig.config.tcp_idle_timeout = 400ms;
    co_await rig.start();
    Guest& g = *rig.guest;
    auto c = g.connect(ep("198.18.0.1", 40006), ep(kDst, 22));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return silent.count() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    co_await async::sleep(250ms);
    static const std::uint8_t kOne[] = {1};
    g.send(c, kOne);  // moves the deadline to a full limit after this byte
    co_await async::sleep(250ms);
    EXPECT_FALSE(g.view(c).reset);
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).reset; }));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 2s);
    CO_ASSERT_TRUE(co_await Guest::until([&] { return silent.record().end == "reset"; }));
    co_await rig.stop();
  }());
  EXPECT_TRUE(cap.contains(log::Level::Debug, "tcp idle timeout"));
}

TEST(TcpSession, GuestResetResetsTheRelay) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalServer server(ex, LocalServer::read_to_end);
    EngineRig rig;
    rig.ports[23] = server.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    auto c = g.connect(ep("198.18.0.1", 40007), ep(kDst, 23));
    static const std::uint8_t kHi[] = {'h', 'i'};
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).established; }));
    g.send(c, kHi);
    CO_ASSERT_TRUE(co_await Guest::until([&] { return server.record().received.size() == 2; }));
    g.reset(c);
    CO_ASSERT_TRUE(co_await Guest::until([&] { return server.record().end == "reset"; }));
    co_await rig.stop();
  }());
}

// Sends as the window allows until it stays shut with everything acknowledged: how many bytes went;
// none when the window kept moving for 5 s.
awaitable<std::optional<std::size_t>> send_until_window_shut(Guest& g, const std::shared_ptr<Guest::Conn>& c) {
  auto chunk = pattern(1400);
  std::size_t sent = 0;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    auto v = g.view(c);
    std::uint32_t in_flight = v.snd_nxt - v.snd_una;
    if (in_flight + chunk.size() <= v.snd_wnd) {
      g.send(c, chunk);
      sent += chunk.size();
      moved = std::chrono::steady_clock::now();
      continue;
    }
    if (in_flight == 0 && std::chrono::steady_clock::now() - moved > 300ms) co_return sent;
    if (std::chrono::steady_clock::now() - moved > 5s) co_return std::nullopt;
    co_await async::sleep(2ms);
  }
}

// A far server that refuses an upload: it reads 64 KiB, answers a line, shuts its sending side and,
// once told, closes with the rest unread (a reset).
class RefusingServer {
 public:
  explicit RefusingServer(async::Executor ex)
      : server_(ex, [this](asio::ip::tcp::socket& s, Record& r) -> awaitable<void> {
          std::vector<std::uint8_t> buf(64 * 1024);
          auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), kUse);
          if (ec) co_return;
          r.append(buf);
          static const std::uint8_t kLine[] = {'n', 'o', '\n'};
          co_await write(s, kLine);
          s.shutdown(asio::socket_base::shutdown_send);
          while (!close_now_) co_await async::sleep(2ms);
          s.set_option(asio::socket_base::linger(true, 0));
          s.close();
        }) {}
  std::uint16_t port() const { return server_.port(); }
  const LocalServer& server() const { return server_; }
  void close_now() { close_now_ = true; }

 private:
  std::atomic<bool> close_now_ = false;
  LocalServer server_;
};

// The far end refuses an upload after the engine had already closed the guest's socket in the orderly
// way (the server's line and end came first). Nobody reads the guest's data after the relay failed, so
// the guest must be reset, not left behind a shut window; its record then goes.
TEST(TcpSession, RelayFailingAfterItsEndResetsAGuestStillSending) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RefusingServer refuser(ex);
    EngineRig rig;
    rig.ports[80] = refuser.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    auto c = g.connect(ep("198.18.0.1", 40014), ep(kDst, 80));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).established; }));
    auto sent = co_await send_until_window_shut(g, c);
    CO_ASSERT_TRUE(sent.has_value());
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).fin_received; }));
    auto got = g.view(c).received;
    EXPECT_EQ(std::string(got.begin(), got.end()), "no\n");
    EXPECT_FALSE(g.view(c).reset);
    refuser.close_now();
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).reset; }));
    co_await rig.stop();
  }());
}

// A SOCKS5 endpoint that answers one CONNECT and then stops reading, with a small receive buffer so the
// engine's writes to it soon block.
class StalledProxy {
 public:
  explicit StalledProxy(async::Executor ex) : acceptor_(ex) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));  // inherited by the accepted stream
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
  }
  netstack::SocketAddr endpoint() const { return acceptor_.local_endpoint(); }
  awaitable<void> serve() {
    auto [ec, s] = co_await acceptor_.async_accept(kUse);
    if (ec) co_return;
    std::uint8_t greeting[3], request[10];
    co_await asio::async_read(s, asio::buffer(greeting), kUse);
    static const std::uint8_t kMethod[] = {0x05, 0x00};
    co_await write(s, kMethod);
    co_await asio::async_read(s, asio::buffer(request), kUse);  // IPv4 target
    static const std::uint8_t kReply[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    co_await write(s, kReply);
    stream_.emplace(std::move(s));
    connected_ = true;
  }
  bool connected() const { return connected_; }
  // Answers a line, ends its side and resets, as a relay whose far end refused the upload. The reset
  // follows once the engine's system has taken the end, so that it cannot overtake it; the calling thread
  // waits for that, so a one-worker engine does not look meanwhile.
  void refuse() {
    static const std::uint8_t kLine[] = {'n', 'o', '\n'};
    asio::write(*stream_, asio::buffer(kLine));
    stream_->shutdown(asio::socket_base::shutdown_send);
    EXPECT_TRUE(qv::testing::wait_for_tcp_state(*stream_, qv::testing::TcpState::kFinWait2));
    stream_->set_option(asio::socket_base::linger(true, 0));
    stream_->close();
  }
  // Ends its side, reading nothing yet.
  void end() { stream_->shutdown(asio::socket_base::shutdown_send); }
  // Sends until the engine takes nothing more for 300 ms (every buffer towards a guest that does not read
  // is full), then resets, as a relay whose phone side failed; or, `plainly`, closes, as a relay whose
  // phone side ended (its end waits behind what the engine holds back).
  awaitable<void> flood_then_reset(bool plainly = false) {
    stream_->non_blocking(true);
    std::vector<std::uint8_t> chunk(65536);
    int idle = 0;
    for (int i = 0; i < 2000 && idle < 3; ++i) {
      std::error_code ec;
      stream_->write_some(asio::buffer(chunk), ec);
      if (ec && ec != asio::error::would_block) break;
      idle = ec ? idle + 1 : 0;
      if (ec) co_await async::sleep(100ms);
    }
    EXPECT_EQ(idle, 3) << "the engine kept taking data";
    if (!plainly) stream_->set_option(asio::socket_base::linger(true, 0));
    stream_->close();
  }
  // Answers `answer` in pieces of one chunk with rests between them, so that the engine reads each one
  // by itself, and ends its side; true once the engine's system has taken the end.
  awaitable<bool> answer_and_end(std::span<const std::uint8_t> answer) {
    for (std::size_t at = 0; at < answer.size(); at += kChunkSize) {
      co_await write(*stream_, answer.subspan(at, std::min(kChunkSize, answer.size() - at)));
      co_await async::sleep(10ms);
    }
    stream_->shutdown(asio::socket_base::shutdown_send);
    const bool ended =
        co_await Guest::until([&] { return qv::testing::tcp_state(*stream_) == qv::testing::TcpState::kFinWait2; });
    co_return ended;
  }
  // Reads nothing for `rest`, so the engine's writes to it wait, then reads until the stream ends: what
  // came, and how it ended.
  awaitable<std::pair<std::vector<std::uint8_t>, std::error_code>> read_after(Duration rest) {
    co_await async::sleep(rest);
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), kUse);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) co_return std::pair{std::move(got), ec};
    }
  }
  // Reads again, until the stream ends or 3 s pass: how many bytes came, and how it ended (none when
  // it did not). Bytes that the engine still held would follow; a reset comes after what was in flight.
  awaitable<std::pair<std::size_t, std::optional<std::error_code>>> drain() {
    std::size_t total = 0;
    std::optional<std::error_code> end;
    std::vector<std::uint8_t> buf(65536);
    auto read = [&]() -> awaitable<void> {
      for (;;) {
        auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), kUse);
        total += n;
        if (ec) {
          end = ec;
          co_return;
        }
      }
    };
    co_await async::timeout(3s, read());
    co_return std::pair{total, end};
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ip::tcp::socket> stream_;
  std::atomic<bool> connected_ = false;
};

// The engine with a StalledProxy for its relay, and one guest connection that has sent until the window
// stayed shut: the engine holds all it can (several hundred KiB), and the session's write to the proxy
// is stuck.
struct StalledSession {
  StalledProxy proxy;
  netstack::EngineConfig config;
  async::JoinHandle<qv::expected<void, IoError>> engine;
  std::optional<Guest> guest;
  std::shared_ptr<Guest::Conn> conn;

  explicit StalledSession(async::Executor ex) : proxy(ex) {}
  // The engine between the proxy and a guest with one connection through it: whether it got connected.
  awaitable<bool> connect(std::uint16_t guest_port) {
    auto ex = co_await asio::this_coro::executor;
    async::spawn(ex, proxy.serve());
    config.socks_proxy = proxy.endpoint();
    auto [ours, theirs] = device::pair(1024);
    engine = async::spawn(ex, netstack::run(std::move(ours), config));
    guest.emplace(std::move(theirs), ex);
    conn = guest->connect(ep("198.18.0.1", guest_port), ep(kDst, 80));
    const bool connected = co_await Guest::until([&] { return guest->view(conn).established && proxy.connected(); });
    co_return connected;
  }
  // How many bytes the guest sent; none when it got no connection or the window did not stay shut.
  awaitable<std::optional<std::size_t>> start(std::uint16_t guest_port) {
    const bool connected = co_await connect(guest_port);
    if (!connected) co_return std::nullopt;
    auto sent = co_await send_until_window_shut(*guest, conn);
    co_return sent;
  }
  // A guest connection that takes nothing from the relay (its window shut), while the proxy floods it.
  awaitable<bool> start_download(std::uint16_t guest_port) {
    const bool connected = co_await connect(guest_port);
    if (connected) guest->stop_taking(conn);
    co_return connected;
  }
  awaitable<void> stop() {
    config.shutdown.cancel();
    co_await engine.join();
  }
};

// The guest resets while its data waits for a relay that has stopped reading (the session's write to it
// is blocked): the SOCKS5 stream is reset at once all the same, not kept until the idle limit, so the
// relay finds a reset behind the little that was in flight, not the rest of the guest's data.
TEST(TcpSession, GuestResetReachesARelayThatStoppedReading) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    StalledSession st(co_await asio::this_coro::executor);
    auto sent = co_await st.start(40013);
    CO_ASSERT_TRUE(sent.has_value());
    EXPECT_GT(*sent, 256u * 1024);
    st.guest->reset(st.conn);  // at the engine's RCV.NXT
    co_await async::sleep(500ms);
    auto [got, end] = co_await st.proxy.drain();
    EXPECT_TRUE(end.has_value()) << "the stream stayed open; " << got << " bytes came";
    CO_ASSERT_TRUE(end.has_value());
#if !defined(_WIN32)  // Wine ends a stream whose blocked send was cancelled with a FIN, even at linger 0
    EXPECT_EQ(*end, asio::error::connection_reset) << end->message();
#endif
    EXPECT_LT(got, 64u * 1024);
    co_await st.stop();
  }());
}

// The relay answers, ends its side and resets while the session's write to it is blocked, all before
// the engine looks (one worker, busy with the relay meanwhile): the line and the end still reach the
// guest, and the reset only after them. Under Wine only the line: nothing there tells whether the end
// came before the reset (the write fails the same way, and an end is all a read finds after either).
TEST(TcpSession, WhatARelaySentBeforeItsResetReachesTheGuestFirst) {
  async::Runtime rt(async::Runtime::Options{1, 1, "one-worker"});
  rt.block_on([&]() -> awaitable<void> {
    StalledSession st(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE((co_await st.start(40015)).has_value());
    st.proxy.refuse();
    CO_ASSERT_TRUE(co_await Guest::until([&] { return st.guest->view(st.conn).reset; }));
    auto v = st.guest->view(st.conn);
    EXPECT_EQ(std::string(v.received.begin(), v.received.end()), "no\n");
#if !defined(_WIN32)
    EXPECT_TRUE(v.fin_received);
#endif
    co_await st.stop();
  }());
}

// The relay resets a download whose guest takes nothing: the session's chunk channel is full, so nothing
// reads the SOCKS5 stream, yet its reset is seen, and the guest gets one within the reset linger, not at
// the idle limit.
TEST(TcpSession, RelayResetReachesAGuestThatTakesNothing) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    StalledSession st(co_await asio::this_coro::executor);
    st.config.tcp_idle_timeout = 1h;
    st.config.reset_linger = 500ms;
    CO_ASSERT_TRUE(co_await st.start_download(40016));
    co_await st.proxy.flood_then_reset();
    EXPECT_TRUE(co_await Guest::until([&] { return st.guest->view(st.conn).reset; }, 4s)) << "the guest is still open";
    co_await st.stop();
  }());
}

// Sends `body` as the window allows, then ends; false when the window stayed shut for 10 s.
awaitable<bool> upload(Guest& g, const std::shared_ptr<Guest::Conn>& c, std::span<const std::uint8_t> body) {
  auto moved = std::chrono::steady_clock::now();
  while (!body.empty()) {
    auto v = g.view(c);
    const std::size_t n = std::min<std::size_t>(1400, body.size());
    if (v.snd_nxt - v.snd_una + n <= v.snd_wnd) {
      g.send(c, body.first(n));
      body = body.subspan(n);
      moved = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - moved > 10s) co_return false;
    co_await async::sleep(2ms);
  }
  g.close(c);
  co_return true;
}

// The relay answers a download and ends its side, while the guest takes none of it (the stream is
// watched for a reset) and still uploads a large body, which the relay reads to the end only after a
// rest of several watch periods: the relay gets the whole body and then the end. The watch takes no look
// at the stream while a write to it waits (Wine ends such a write short, without an error, when it polls
// a socket whose peer has ended its side).
TEST(TcpSession, AGuestTakingNothingUploadsWholeToARelayThatEnded) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    StalledSession st(co_await asio::this_coro::executor);
    st.config.tcp_idle_timeout = 1h;
    CO_ASSERT_TRUE(co_await st.start_download(40018));
    // The guest's socket takes its buffer's worth, one chunk waits for room there, the channel holds its
    // capacity and the last chunk read waits for room in it: the stream has only the end left unread,
    // which is what Wine's poll reacts to.
    const auto answer = pattern(stack::kSocketBufferSize + (kChannelCapacity + 2) * kChunkSize, 2);
    const bool ended = co_await st.proxy.answer_and_end(answer);
    EXPECT_TRUE(ended) << "the relay's end did not get through";
    CO_ASSERT_TRUE(ended);
    const auto body = pattern(4 * 1024 * 1024, 4);
    auto [sent, read] = co_await async::both(upload(*st.guest, st.conn, body), st.proxy.read_after(3 * kResetWatch));
    EXPECT_TRUE(sent) << "the window stayed shut";
    const auto& [got, end] = read;
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    EXPECT_EQ(end, asio::error::eof) << end.message();
    co_await st.stop();
  }());
}

// The relay ends its side while the session's write of the guest's upload to it waits, and reads only
// after a rest: the upload still reaches it whole, the guest's end after it, and its own end reaches the
// guest. (Under Wine a send that waits is ended short, with nothing taken, once a wait for reading on its
// socket finds the peer's end.)
TEST(TcpSession, AnUploadWaitingForARelayThatEndsItsSideArrivesWhole) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    StalledSession st(co_await asio::this_coro::executor);
    const auto sent = co_await st.start(40019);
    CO_ASSERT_TRUE(sent.has_value());
    st.proxy.end();
    co_await async::sleep(3 * kResetWatch);  // the session finds the end while its write waits
    st.guest->close(st.conn);
    const auto [got, end] = co_await st.proxy.read_after(kResetWatch);
    const auto piece = pattern(1400);
    bool exact = got.size() == *sent;
    for (std::size_t at = 0; exact && at < got.size(); at += piece.size())
      exact = std::equal(piece.begin(), piece.end(), got.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_TRUE(exact) << got.size() << " bytes of " << *sent;
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_TRUE(co_await Guest::until([&] { return st.guest->view(st.conn).fin_received; }));
    EXPECT_FALSE(st.guest->view(st.conn).reset);
    co_await st.stop();
  }());
}

// A SOCKS5 endpoint that is itself the far end of every connection through it: it answers the CONNECT and
// plays the far end's part of the plan that the target's port picks, keeping what it saw.
class FarEndProxy {
 public:
  static constexpr std::uint16_t kFirstPort = 20000;

  FarEndProxy(async::Executor ex, std::vector<qv::testing::TransferPlan> plans)
      : st_(std::make_shared<State>(asio::ip::tcp::acceptor(ex, {asio::ip::address_v4::loopback(), 0}),
                                    std::move(plans))) {
    task_ = async::AbortOnDrop<void>(async::spawn(ex, accept_loop(st_)));
  }
  // A deaf far end still waiting (its transfer failed) goes on to its end, so the runtime can stop.
  ~FarEndProxy() {
    for (std::size_t i = 0; i < st_->plans.size(); ++i) stalled(i), end_read(i);
  }
  FarEndProxy(const FarEndProxy&) = delete;
  FarEndProxy& operator=(const FarEndProxy&) = delete;
  netstack::SocketAddr endpoint() const { return st_->acceptor.local_endpoint(); }
  // Whether connection i has come, and what its far end saw once it is over.
  bool connected(std::size_t i) const {
    std::lock_guard lk(st_->mu);
    return st_->connected[i];
  }
  std::optional<qv::testing::SideSeen> seen(std::size_t i) const {
    std::lock_guard lk(st_->mu);
    return st_->seen[i];
  }
  // For a far end that is deaf after its end: the guest's upload has stalled or ended; the guest has read
  // that end.
  void stalled(std::size_t i) const { st_->stalled[i].cancel(); }
  void end_read(std::size_t i) const { st_->end_read[i].cancel(); }

 private:
  struct State {
    State(asio::ip::tcp::acceptor a, std::vector<qv::testing::TransferPlan> p)
        : acceptor(std::move(a)),
          plans(std::move(p)),
          connected(plans.size()),
          seen(plans.size()),
          stalled(plans.size()),
          end_read(plans.size()) {}
    asio::ip::tcp::acceptor acceptor;
    const std::vector<qv::testing::TransferPlan> plans;
    mutable std::mutex mu;
    std::vector<bool> connected;
    std::vector<std::optional<qv::testing::SideSeen>> seen;
    const std::vector<async::CancellationToken> stalled, end_read;
  };
  static awaitable<void> accept_loop(std::shared_ptr<State> st) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, s] = co_await st->acceptor.async_accept(kUse);
      if (ec) co_return;
      async::spawn(ex, serve(st, std::move(s)));
    }
  }
  static awaitable<void> serve(std::shared_ptr<State> st, asio::ip::tcp::socket s) {
    std::uint8_t greeting[3], request[10];  // an IPv4 target
    static const std::uint8_t kMethod[] = {0x05, 0x00};
    static const std::uint8_t kReply[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(greeting), kUse))) co_return;
    co_await write(s, kMethod);
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(request), kUse))) co_return;
    const std::size_t i = static_cast<std::size_t>(request[8] << 8 | request[9]) - kFirstPort;
    if (i >= st->plans.size()) co_return;
    co_await write(s, kReply);
    {
      std::lock_guard lk(st->mu);
      st->connected[i] = true;
    }
    auto seen = co_await qv::testing::play_far_end(s, st->plans[i], st->stalled[i], st->end_read[i]);
    std::lock_guard lk(st->mu);
    st->seen[i] = seen;
  }

  std::shared_ptr<State> st_;
  async::AbortOnDrop<void> task_;
};

// The guest's part of a plan, once the far end has its connection: it uploads as the window allows, then
// ends, or resets once it has sent the plan's point; it takes what comes. Stops sending once reset. It
// tells a far end that is deaf after its end when the window has stayed shut a while (the engine's write
// into the far end then waits) or the upload is all sent, and when it has that end. Behind a far end that
// ends and then resets, it holds its end until the reset comes (or 10 s pass).
awaitable<void> guest_part(Guest& g, std::shared_ptr<Guest::Conn> c, const FarEndProxy& proxy, std::size_t i,
                           qv::testing::TransferPlan plan) {
  const bool resets = plan.leaving == qv::testing::Leaving::kClientResets;
  const auto body = qv::testing::stream_bytes(true, resets ? plan.at : plan.up);
  if (!co_await Guest::until([&] { return g.view(c).established && proxy.connected(i); })) co_return;
  std::span<const std::uint8_t> rest(body);
  for (auto moved = std::chrono::steady_clock::now(); !rest.empty() && !g.view(c).reset;) {
    auto v = g.view(c);
    if (v.fin_received) proxy.end_read(i);
    const auto still = std::chrono::steady_clock::now() - moved;
    const std::size_t room = v.snd_wnd - std::min(v.snd_wnd, v.snd_nxt - v.snd_una);
    const std::size_t n = std::min({std::size_t{1400}, rest.size(), room});
    if (n > 0) {
      g.send(c, rest.first(n));
      rest = rest.subspan(n);
      moved = std::chrono::steady_clock::now();
    } else if (still > 10s) {
      co_return;
    } else {
      if (still > 300ms) proxy.stalled(i);
      co_await async::sleep(1ms);
    }
  }
  proxy.stalled(i);
  if (plan.deaf == qv::testing::Deaf::kFarEnd && co_await Guest::until([&] { return g.view(c).fin_received; }, 30s))
    proxy.end_read(i);
  if (plan.leaving == qv::testing::Leaving::kFarEndEndsThenResets)
    co_await Guest::until([&] { return g.view(c).reset; }, 10s);
  if (resets) {
    g.reset(c);
  } else if (!g.view(c).reset) {
    g.close(c);
  }
}

// Two-way transfers through the engine, many at a time, in which the far end (here the relay itself) or
// the guest resets at a varied point of the upload: the side that stays learns of a reset, never of an
// orderly end, whichever of the session's calls on the relay's stream sees the reset first, also when the
// relay's end came first and the guest, its upload all sent, says nothing more. And the relay's end
// reaches the guest while the session's write of the guest's upload into the relay waits for it to read.
TEST(TcpSession, EachTransferEndsAsItsSidesEndedIt) {
  using qv::testing::Deaf;
  using qv::testing::Leaving;
#if defined(_WIN32)
  constexpr std::size_t kTransfers = 16;
#else
  constexpr std::size_t kTransfers = 32;
#endif
  constexpr std::size_t kAtOnce = 8;
  constexpr std::size_t kBytes = 256 * 1024;
  struct Case {
    const char* name;
    Leaving leaving;
    std::size_t up, down, transfers;
    Deaf deaf = Deaf::kNobody;
  };
  const Case cases[] = {
      {"relay resets", Leaving::kFarEndResets, kBytes, kBytes, kTransfers},
      {"guest resets", Leaving::kClientResets, kBytes, kBytes, kTransfers},
      {"relay ends while the upload waits for it", Leaving::kNone, 4 << 20, 64 << 10, kAtOnce, Deaf::kFarEnd},
      {"relay ends, then resets once it has the whole upload", Leaving::kFarEndEndsThenResets, kBytes, 64 << 10,
       kAtOnce},
  };
  for (const Case& c : cases) {
    const auto download = qv::testing::stream_bytes(false, c.down);
    // Eight workers: the completions of the session's calls reach its task from several threads, in any order.
    async::Runtime rt(async::Runtime::Options{8, 1, "eight-workers"});
    rt.block_on([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::mt19937 random(71);
      std::vector<qv::testing::TransferPlan> plans;
      for (std::size_t i = 0; i < c.transfers; ++i) {
        // Behind an end, a reset while the guest still uploads fails a write: only one after the upload
        // leaves the session nothing but its watch.
        const std::size_t at = c.leaving == Leaving::kFarEndEndsThenResets ? c.up : random() % (c.up + 1);
        plans.push_back({c.up, c.down, c.leaving, at, {}, c.deaf});
      }
      FarEndProxy proxy(ex, plans);
      netstack::EngineConfig config;
      config.socks_proxy = proxy.endpoint();
      auto [ours, theirs] = device::pair(1024);
      auto engine = async::spawn(ex, netstack::run(std::move(ours), config));
      Guest g(std::move(theirs), ex);
      // A few at a time: the guest never sends a segment again, so none may be lost in a full queue.
      std::vector<std::shared_ptr<Guest::Conn>> conns;
      for (std::size_t i = 0; i < c.transfers; i += kAtOnce) {
        std::vector<async::JoinHandle<void>> guests;
        for (std::size_t k = i; k < i + kAtOnce; ++k) {
          const auto port = static_cast<std::uint16_t>(FarEndProxy::kFirstPort + k);
          conns.push_back(g.connect(ep("198.18.0.1", static_cast<std::uint16_t>(41000 + k)), ep(kDst, port)));
          guests.push_back(async::spawn(ex, guest_part(g, conns.back(), proxy, k, plans[k])));
        }
        for (auto& j : guests) co_await j.join();
      }
      std::size_t failed = 0;
      for (std::size_t i = 0; i < c.transfers; ++i) {
        if (c.leaving == Leaving::kFarEndResets || c.leaving == Leaving::kFarEndEndsThenResets) {
          co_await Guest::until([&] { return g.view(conns[i]).reset; }, 10s);
        } else {
          co_await Guest::until([&] { return proxy.seen(i).has_value(); }, 10s);
        }
        const auto v = g.view(conns[i]);
        const bool prefix =
            v.received.size() <= download.size() && std::equal(v.received.begin(), v.received.end(), download.begin());
        const auto seen = proxy.seen(i);
        bool kept = false;
        switch (c.leaving) {
          case Leaving::kFarEndResets:
            kept = v.reset && !v.fin_received && prefix;
            break;
          case Leaving::kFarEndEndsThenResets:
            kept = v.reset && v.received.size() == c.down && prefix;
            break;
          case Leaving::kClientResets:
            kept = seen && seen->exact && !seen->clean_end();
            break;
          case Leaving::kNone:
            kept = seen && seen->got == c.up && seen->exact && seen->clean_end() && v.received.size() == c.down &&
                   prefix && v.fin_received && !v.reset;
            break;
        }
        if (kept) continue;
        ADD_FAILURE() << c.name << " at " << plans[i].at << ": guest got " << v.received.size() << " bytes"
                      << (prefix ? "" : " (not as sent)") << (v.fin_received ? ", an end" : "")
                      << (v.reset ? ", a reset" : ", no reset") << "; "
                      << (seen ? qv::testing::describe(plans[i], {{}, *seen}) : "the far end still waits");
        ++failed;
      }
      EXPECT_EQ(failed, 0u) << c.name << ": " << failed << " of " << c.transfers << " not as planned";
      config.shutdown.cancel();
      co_await engine.join();
    }());
  }
}

#if !defined(_WIN32)
// The relay closes a download in order while the guest takes nothing: its last bytes and its end wait
// behind the engine's shut window, and its system later gives the connection up without a word (here
// within seconds). Keep-alive on the SOCKS5 stream draws the reset out, and the guest gets one, not
// silence until the idle limit.
TEST(TcpSession, ARelaySideDroppedSilentlyReachesAGuestThatTakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  const std::string error = qv::testing::in_quick_netns([] {
    async::Runtime rt;
    rt.block_on([&]() -> awaitable<void> {
      StalledSession st(co_await asio::this_coro::executor);
      st.config.tcp_idle_timeout = 1h;
      st.config.reset_linger = 500ms;
      st.config.keep_alive = {1s, 1s, 2};
      CO_ASSERT_TRUE(co_await st.start_download(40017));
      co_await st.proxy.flood_then_reset(/*plainly=*/true);
      EXPECT_TRUE(co_await Guest::until([&] { return st.guest->view(st.conn).reset; }, 15s))
          << "the guest is still open";
      co_await st.stop();
    }());
  });
  if (!error.empty()) GTEST_SKIP() << error;
}
#endif

// A tunnel stop cut into a transfer must not look complete to the far end: the relay side gets a reset,
// not an orderly end, and the guest gets a reset too.
TEST(TcpSession, EngineStopResetsBothSidesOfAnOpenTransfer) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalServer endless(ex, [](asio::ip::tcp::socket& s, Record& r) -> awaitable<void> {
      auto chunk = pattern(16384);
      for (;;) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), kUse);
        if (ec) {
          r.finish(ec == asio::error::broken_pipe ? asio::error::connection_reset : ec);
          co_return;
        }
      }
    });
    LocalServer upload(ex, LocalServer::read_to_end);
    EngineRig rig;
    rig.ports[19] = endless.port();
    rig.ports[9] = upload.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    auto down = g.connect(ep("198.18.0.1", 40008), ep(kDst, 19));
    auto up = g.connect(ep("198.18.0.1", 40009), ep(kDst, 9));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(down).received.size() > 100000; }));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(up).established; }));
    g.send(up, pattern(5000));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return upload.record().received.size() == 5000; }));
    auto r = co_await rig.stop();
    EXPECT_TRUE(r.has_value());
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(down).reset && g.view(up).reset; }));
    CO_ASSERT_TRUE(
        co_await Guest::until([&] { return !endless.record().end.empty() && !upload.record().end.empty(); }));
    EXPECT_EQ(endless.record().end, "reset");
    EXPECT_EQ(upload.record().end, "reset");  // not "eof": the upload was cut, not finished
  }());
}

// The runtime going away under a task that still relays (a stop whose tasks had no time to end) must
// not pass for the end of the upload: the socket's own destructor would send FIN.
TEST(TcpSession, ATaskDroppedWithItsRuntimeResetsTheRelay) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalServer upload(ex, LocalServer::read_to_end);
    tun::StandinConfig sc;
    sc.map = [port = upload.port()](const tun::Endpoint&) -> std::optional<tun::Endpoint> {
      return tun::Endpoint(asio::ip::address_v4::loopback(), port);
    };
    auto standin = std::move(*tun::SocksStandin::start(ex, sc));
    auto [to_tx, to_rx] = async::channel<Chunk>(kChannelCapacity);
    auto [from_tx, from_rx] = async::channel<Chunk>(kChannelCapacity);
    async::CancellationToken engine_token;
    {
      async::Runtime doomed(async::Runtime::Options{1, 1, "doomed"});
      TcpSpawn sp{std::move(to_rx),
                  std::move(from_tx),
                  standin->endpoint(),
                  netstack::to_socket_addr(ep(kDst, 9)),
                  {},
                  engine_token,
                  1h,
                  5s,
                  5s,
                  1s,
                  doomed.executor(),
                  std::make_shared<netstack::BufferPool>(kChunkSize, 2),
                  {}};
      async::spawn(doomed.executor(), session(std::move(sp), {}));
      to_tx.try_send(pattern(5000));
      CO_ASSERT_TRUE(co_await Guest::until([&] { return upload.record().received.size() == 5000; }));
      doomed.shutdown();  // the task never runs again
      // What the engine's stop does: the task's wake-ups are queued on the stopped runtime and go with it.
      engine_token.cancel();
      to_tx.reset();
      from_rx.close();
    }
    CO_ASSERT_TRUE(co_await Guest::until([&] { return !upload.record().end.empty(); }));
    EXPECT_EQ(upload.record().end, "reset");
  }());
}

TEST(TcpSession, UnfinishedHandshakeOpensNoSocksConnection) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalServer server(ex, LocalServer::read_to_end);
    EngineRig rig;
    rig.ports[24] = server.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    g.send_raw(testing::tcp_packet(ep("198.18.0.1", 40010), ep(kDst, 24), 77, 0, tcpip::tcp_flags::kSyn));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.packets_received() >= 1; }));  // the SYN-ACK
    co_await async::sleep(200ms);
    EXPECT_EQ(rig.standin->stats().connects, 0u);
    co_await rig.stop();
  }());
}

TEST(TcpSession, NewSynReplacesTimeWait) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalServer source(ex, [](asio::ip::tcp::socket& s, Record&) -> awaitable<void> {
      auto d = pattern(1000);
      co_await write(s, d);  // then closes first, so the engine's side ends in TIME-WAIT
    });
    EngineRig rig;
    rig.ports[19] = source.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    auto first = g.connect(ep("198.18.0.1", 40011), ep(kDst, 19), 1000);
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(first).fin_received; }));
    g.close(first);
    co_await async::sleep(50ms);
    auto second = g.connect(ep("198.18.0.1", 40011), ep(kDst, 19), 500000);
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(second).fin_received; }));
    EXPECT_EQ(g.view(second).received.size(), 1000u);
    EXPECT_FALSE(g.view(second).reset);
    EXPECT_EQ(rig.standin->stats().connects, 2u);
    co_await rig.stop();
  }());
}

// Connections that the far side closed first linger in TIME-WAIT on the engine's side; a full table of
// them must not turn the next connection away.
TEST(TcpSession, TimeWaitDoesNotKeepNewConnectionsOut) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalServer closer(ex, [](asio::ip::tcp::socket&, Record&) -> awaitable<void> { co_return; });
    EngineRig rig;
    rig.ports[13] = closer.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    constexpr std::uint16_t kBatch = 64;
    for (std::uint16_t first = 0; first < stack::kMaxTcpSessions; first += kBatch) {
      std::vector<std::shared_ptr<Guest::Conn>> conns;
      for (std::uint16_t k = first; k < first + kBatch; ++k)
        conns.push_back(g.connect(ep("198.18.0.1", 20000 + k), ep(kDst, 13)));
      for (auto& c : conns) {
        CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).fin_received; }));
        g.close(c);  // the engine's side goes from FIN-WAIT-2 to TIME-WAIT
      }
    }
    co_await async::sleep(100ms);
    EXPECT_EQ(g.resets(), 0u);
    auto next = g.connect(ep("198.18.0.1", 30000), ep(kDst, 13));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(next).fin_received || g.view(next).reset; }));
    EXPECT_FALSE(g.view(next).reset);
    EXPECT_EQ(rig.standin->stats().connects, stack::kMaxTcpSessions + 1);
    co_await rig.stop();
  }());
}

TEST(TcpSession, StoppingDuringConnectLogsNothing) {
  log::Capture cap(log::LevelFilter::Debug);
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    EngineRig rig;
    rig.standin_config.reply_delay = 10s;  // CONNECT never answered in time
    co_await rig.start();
    Guest& g = *rig.guest;
    auto c = g.connect(ep("198.18.0.1", 40012), ep(kDst, 443));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).established; }));
    co_await async::sleep(50ms);
    auto t0 = std::chrono::steady_clock::now();
    auto r = co_await rig.stop();
    EXPECT_TRUE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).reset; }));
  }());
  EXPECT_FALSE(cap.contains(log::Level::Debug, "socks connect failed"));
}

}  // namespace
}  // namespace qv::tcp
