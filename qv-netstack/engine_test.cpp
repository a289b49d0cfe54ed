// The engine loop and its stop sequence.
#include "qv-netstack/engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "qv-base/co_test.h"
#include "qv-base/log.h"
#include "qv-netstack/test_support.h"

namespace qv::netstack {
namespace {

using async::awaitable;
using namespace std::chrono_literals;
using testing::ep;
using testing::Guest;

// A bare SYN from the guest's port `sport` to port 80, sequence 1000; each distinct `sport` makes
// a separate connection attempt, so a loop over ports fills the stack's TCP table.
Packet syn(std::uint16_t sport) {
  return testing::tcp_packet(ep("198.18.0.1", sport), ep("203.0.113.5", 80), 1000, 0, tcpip::tcp_flags::kSyn);
}

// `run` checks the MTU before it splits the device or spawns anything, so 1279 fails at once; 1280
// passes that check and, with shutdown already cancelled, ends in success.
TEST(EngineRun, MtuBelow1280IsRefusedAnd1280Runs) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    EngineConfig config;
    config.mtu = 1279;
    auto [a, b] = device::pair(4);
    auto r = co_await run(std::move(a), config);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "mtu below 1280");
    // The device was dropped with it.
    std::vector<std::uint8_t> buf(10);
    auto ended = co_await b.read(buf);
    EXPECT_EQ(*ended, 0u);

    config.mtu = 1280;
    config.shutdown.cancel();  // cancelled before the first poll: set up, then stopped at once
    auto [c, d] = device::pair(4);
    r = co_await run(std::move(c), config);
    EXPECT_TRUE(r.has_value());
  }());
}

TEST(EngineRun, DeviceEndOfStreamIsSuccess) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto [a, b] = device::pair(4);
    auto here = co_await asio::this_coro::executor;
    EngineConfig config;
    auto engine = async::spawn(here, run(std::move(a), config));
    co_await async::sleep(20ms);
    { auto gone = std::move(b); }
    auto r = co_await async::timeout(2s, engine.join());
    CO_ASSERT_TRUE(r.has_value());
    // Three layers: `timeout` (did not expire), `join` (the task was not aborted), then the
    // engine's own result.
    EXPECT_TRUE(r->has_value() && (*r)->has_value());
  }());
}

// The loop driven directly: the test plays both pumps.
struct LoopRig {
  // The test holds the far ends of both channels, so it feeds inbound items and reads outbound
  // packets in place of the device pumps; each test sets the two pump handles itself.
  async::Sender<Inbound> in_tx;
  async::Receiver<Packet> out_rx;
  EngineIo io;
  // A larger `in_capacity` lets a test queue more items than `kChannelCapacity` with `try_send`,
  // without waiting for room.
  LoopRig(std::size_t in_capacity = kChannelCapacity) {
    auto [itx, irx] = async::channel<Inbound>(in_capacity);
    auto [otx, orx] = async::channel<Packet>(kChannelCapacity);
    in_tx = std::move(itx);
    out_rx = std::move(orx);
    io.inbound = std::move(irx);
    io.outbound = std::move(otx);
  }
};

awaitable<void> never() { co_await async::sleep(std::chrono::hours(1)); }
awaitable<qv::expected<void, IoError>> never_ends() {
  co_await async::sleep(std::chrono::hours(1));
  co_return qv::expected<void, IoError>{};
}

TEST(EngineLoop, AnErrorBehindQueuedPacketsComesAfterThem) {
  log::Capture cap(log::LevelFilter::Debug);
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LoopRig rig;
    // 513 SYNs plus the error make 514 items, under the 1 + 1024 a single wake-up takes, so the
    // error is reached in the same batch only after all SYNs were handed in.
    for (std::uint16_t p = 1; p <= 513; ++p) rig.in_tx.try_send(Inbound(syn(p)));  // the 513th is over the limit
    rig.in_tx.try_send(Inbound(IoError(IoErrorKind::Other, "device broke")));
    rig.io.read_pump = async::spawn(ex, never());
    rig.io.write_pump = async::spawn(ex, never_ends());
    EngineConfig config;
    // The write pump never ends, so the stop waits the whole grace for it; 10ms keeps the test
    // short.
    config.stop_grace = 10ms;
    auto r = co_await run_loop(std::move(rig.io), config);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "device broke");
    EXPECT_EQ(testing::count_records(cap, "too many tcp sessions"),
              1u);  // so every packet before the error was handed over
  }());
}

// 3000 SYNs wait in a 4096-slot channel; each wake-up takes 1 + `kBatchExtra` = 1025, so draining
// them takes several wake-ups.
TEST(EngineLoop, OneWakeUpTakesAtMost1025Packets) {
  log::Capture cap(log::LevelFilter::Debug);
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LoopRig rig(4096);
    for (std::uint16_t p = 1; p <= 3000; ++p) rig.in_tx.try_send(Inbound(syn(p)));
    rig.io.read_pump = async::spawn(ex, never());
    rig.io.write_pump = async::spawn(ex, never_ends());  // nobody drains: the loop stops at a full channel
    EngineConfig config;
    auto engine = async::spawn(ex, run_loop(std::move(rig.io), config));
    // The first batch gives 512 SYN-ACKs and 513 resets; 1024 fit, the loop waits to send the last.
    co_await Guest::until([&] { return rig.out_rx.size() == kChannelCapacity; });
    // While the loop is held in `hand_over` on the 1025th packet it takes no new batch, so the
    // refusal count stays at 1025 - 512 = 513.
    co_await async::sleep(100ms);
    EXPECT_EQ(testing::count_records(cap, "too many tcp sessions"), 1025u - 512u);
    // Draining lets the next wake-ups take the rest, 1025 at a time.
    co_await Guest::until([&] {
      // Emptying the outbound channel on each check frees room, so `hand_over` finishes and the
      // next wake-ups can run.
      while (rig.out_rx.try_recv()) {
      }
      // The 512 accepted connections stay open, so every SYN after them is refused: 3000 - 512 =
      // 2488 refusals in all.
      return testing::count_records(cap, "too many tcp sessions") == 3000u - 512u;
    });
    EXPECT_EQ(testing::count_records(cap, "too many tcp sessions"), 3000u - 512u);
    config.shutdown.cancel();
    auto r = co_await engine.join();
    EXPECT_TRUE(r.has_value());
  }());
}

// A stop that comes while the loop waits for room loses nothing: the rest of the batch, then the resets
// of every connection, in that order. A segment dropped there would leave the guest a gap, and behind a
// gap it takes no reset (it expects one at the very sequence number it awaits next).
TEST(EngineLoop, AStopWhileWaitingForRoomHandsOverTheBatchThenTheResets) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LoopRig rig(4096);
    for (std::uint16_t p = 1; p <= 1025; ++p) rig.in_tx.try_send(Inbound(syn(p)));
    rig.io.read_pump = async::spawn(ex, never());
    rig.io.write_pump = async::spawn(ex, never_ends());
    EngineConfig config;
    // A 2s grace outlasts the test's 50ms pauses, so neither the rest of the batch nor the stop's
    // resets are cut off.
    config.stop_grace = 2s;
    auto engine = async::spawn(ex, run_loop(std::move(rig.io), config));
    // One batch: 512 SYN-ACKs and 513 resets ("too many tcp sessions"); 1024 fit, the loop waits to send
    // the last when the stop comes.
    co_await Guest::until([&] { return rig.out_rx.size() == kChannelCapacity; });
    co_await async::sleep(50ms);
    // The loop is waiting in `hand_over` when this comes; `grace_over` fixes the stop deadline
    // now, and the pending send still completes once the test reads.
    config.shutdown.cancel();
    co_await async::sleep(50ms);
    std::vector<bool> resets;
    // `recv` returns empty only after the loop resets its outbound sender, which follows the
    // stop's resets.
    while (auto p = co_await rig.out_rx.recv()) {
      auto ip = tcpip::parse_ip(*p);
      auto seg = ip ? tcpip::parse_tcp(*ip) : std::nullopt;
      resets.push_back(seg && seg->header.has(tcpip::tcp_flags::kRst));
    }
    // The batch, then a reset for each of the 512 accepted connections.
    CO_ASSERT_EQ(resets.size(), 1025u + 512u);
    EXPECT_EQ(std::count(resets.begin(), resets.end(), true), 513 + 512);
    // The last 512 packets are all resets, so the stop's resets came after the whole batch.
    EXPECT_EQ(std::count(resets.end() - 512, resets.end(), true), 512);
    auto r = co_await engine.join();
    EXPECT_TRUE(r.has_value() && r->has_value());
  }());
}

TEST(EngineLoop, ClosedOutboundChannelIsDeviceWriteFailed) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LoopRig rig;
    // With the receiver closed, the first SYN-ACK's `try_send` reports `Closed`, and `hand_over`
    // returns `kClosed`.
    rig.out_rx.close();
    rig.in_tx.try_send(Inbound(syn(1)));
    rig.io.read_pump = async::spawn(ex, never());
    rig.io.write_pump = async::spawn(ex, never_ends());
    EngineConfig config;
    config.stop_grace = 10ms;
    auto r = co_await run_loop(std::move(rig.io), config);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::BrokenPipe);
    EXPECT_EQ(r.error().text(), "device write failed");
  }());
}

// Without a wait for room, the stop deadline is set right after the loop breaks, at now + the
// default 200ms, and the never-ending write pump is aborted when it passes.
TEST(EngineLoop, StuckWritePumpHoldsTheStopAboutTheGrace) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LoopRig rig;
    rig.io.read_pump = async::spawn(ex, never());
    rig.io.write_pump = async::spawn(ex, never_ends());
    // A copy of the handle, kept before `io` is moved, lets the test join the pump after the
    // engine has aborted it.
    auto write_pump = rig.io.write_pump;
    EngineConfig config;
    auto engine = async::spawn(ex, run_loop(std::move(rig.io), config));
    co_await async::sleep(20ms);
    auto t0 = std::chrono::steady_clock::now();
    config.shutdown.cancel();
    auto r = co_await engine.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.has_value() && r->has_value());
    EXPECT_GE(took, 200ms);
    // The TCP task wait is skipped once the grace is used up, so the stop ends not long after
    // 200ms.
    EXPECT_LT(took, 700ms);
    auto pump = co_await async::timeout(1s, write_pump.join());
    CO_ASSERT_TRUE(pump.has_value());
    // The join reports a cancellation error for a pump that was aborted.
    EXPECT_TRUE(!*pump && pump->error().is_cancelled());  // aborted
  }());
}

TEST(EngineLoop, WritePumpFailingDuringAStopIsLoggedOnlyAfterSuccess) {
  log::Capture cap(log::LevelFilter::Debug);
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto failing = []() -> awaitable<qv::expected<void, IoError>> {
      co_await async::sleep(30ms);
      co_return qv::unexpected(IoError(IoErrorKind::BrokenPipe, "packet channel closed"));
    };
    {
      LoopRig rig;
      rig.io.read_pump = async::spawn(ex, never());
      rig.io.write_pump = async::spawn(ex, failing());
      EngineConfig config;
      // Cancelled before the loop starts: the result is success, and the pump's failure at 30ms
      // falls inside the 200ms grace, so it is logged at debug level.
      config.shutdown.cancel();
      auto r = co_await run_loop(std::move(rig.io), config);
      EXPECT_TRUE(r.has_value());
      auto recs = cap.records();
      CO_ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].target, "qv_netstack");
      EXPECT_EQ(recs[0].message, "device write failed while stopping");
      EXPECT_TRUE(recs[0].fields.empty());
    }
    cap.clear();
    {
      LoopRig rig;
      // A read error makes the loop's result a failure; the write pump's later failure is then
      // neither logged nor returned.
      rig.in_tx.try_send(Inbound(IoError(IoErrorKind::Other, "read failed")));
      rig.io.read_pump = async::spawn(ex, never());
      rig.io.write_pump = async::spawn(ex, failing());
      EngineConfig config;
      auto r = co_await run_loop(std::move(rig.io), config);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "read failed");  // the pump's error is dropped
      EXPECT_EQ(testing::count_records(cap, "device write failed while stopping"), 0u);
    }
  }());
}

TEST(EngineRun, BadPacketsNeverStopTheEngineNorOtherFlows) {
  async::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::LocalServer echo(ex, [](asio::ip::tcp::socket& s, testing::LocalServer::Record& r) -> awaitable<void> {
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return r.finish(ec);
        co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::experimental::as_tuple(asio::use_awaitable));
      }
    });
    testing::EngineRig rig;
    rig.ports[7] = echo.port();
    co_await rig.start();
    Guest& g = *rig.guest;
    auto c = g.connect(ep("198.18.0.1", 41000), ep("203.0.113.5", 7));
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).established; }));
    // Garbage of every length, truncated and bit-flipped copies of good packets (never empty: an empty
    // packet reads as the device's end).
    Packet good = testing::tcp_packet(ep("198.18.0.1", 41001), ep("203.0.113.5", 7), 5, 0, tcpip::tcp_flags::kSyn);
    // A fixed seed makes the mutations the same on every run.
    std::uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
      x = x * 1103515245 + 12345;
      Packet p = good;
      // Thirds of the packets are cut to a length from 1 to the full size, have one bit flipped,
      // or are replaced by random bytes.
      if (i % 3 == 0) p.resize(1 + x % good.size());
      if (i % 3 == 1) p[x % p.size()] ^= static_cast<std::uint8_t>(1u << (x >> 8) % 8);
      if (i % 3 == 2) {
        p.assign(1 + x % 100, 0);
        for (auto& b : p) b = static_cast<std::uint8_t>(x = x * 69069 + 1);
        // The first byte is forced to an IPv4 or IPv6 version nibble, so the random bytes get past
        // the version check into deeper parsing.
        p[0] = (i & 1) ? 0x45 : 0x60;
      }
      g.send_raw(std::move(p));
    }
    static const std::uint8_t kHi[] = {'h', 'i'};
    g.send(c, kHi);
    // The connection made before the flood still echoes both bytes with no reset, so no bad packet
    // disturbed it or the engine.
    CO_ASSERT_TRUE(co_await Guest::until([&] { return g.view(c).received.size() == 2; }));
    EXPECT_FALSE(g.view(c).reset);
    auto r = co_await rig.stop();
    EXPECT_TRUE(r.has_value());
  }());
}

}  // namespace
}  // namespace qv::netstack
