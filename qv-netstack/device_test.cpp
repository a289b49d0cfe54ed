#include "qv-netstack/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "qv-base/co_test.h"
#include "qv-netstack/engine.h"

namespace qv::device {
namespace {

using async::awaitable;
using namespace std::chrono_literals;

Packet bytes(std::size_t n, std::uint8_t fill) { return Packet(n, fill); }

TEST(PacketDevice, CapacityZeroIsOneAndAFullChannelMakesTheWriterWait) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    for (std::size_t cap : {std::size_t{0}, std::size_t{1024}}) {
      auto [a, b] = pair(cap);
      std::size_t fits = std::max<std::size_t>(cap, 1);
      for (std::size_t i = 0; i < fits; ++i) {
        Packet p1 = bytes(10, 1);
        auto w = co_await a.write(p1);
        CO_ASSERT_TRUE(w.has_value());
      }
      // The next write waits until the reader takes one.
      Packet extra = bytes(10, 2);
      auto write_extra = [&]() -> awaitable<void> { co_await a.write(extra); };
      bool done = co_await async::timeout(50ms, write_extra());
      EXPECT_FALSE(done);
      std::vector<std::uint8_t> buf(100);
      auto r = co_await b.read(buf);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 10u);
      done = co_await async::timeout(1s, write_extra());
      EXPECT_TRUE(done);
    }
  }());
}

TEST(PacketDevice, OnePacketPerReadTruncatedToTheBuffer) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto [a, b] = pair(16);
    Packet p2 = bytes(3000, 7);
    co_await a.write(p2);
    Packet p3 = bytes(40, 8);
    co_await a.write(p3);
    Packet p4 = bytes(41, 9);
    co_await a.write(p4);
    std::vector<std::uint8_t> buf(1500);
    auto r = co_await b.read(buf);
    EXPECT_EQ(*r, 1500u);  // the rest of the 3000 bytes is discarded
    EXPECT_EQ(buf[1499], 7);
    r = co_await b.read(buf);
    EXPECT_EQ(*r, 40u);  // the next packet, not the rest of the first
    EXPECT_EQ(buf[0], 8);
    r = co_await b.read(buf);
    EXPECT_EQ(*r, 41u);  // never merged
    EXPECT_EQ(buf[0], 9);
    // Both directions work independently.
    Packet p5 = bytes(5, 1);
    co_await b.write(p5);
    r = co_await a.read(buf);
    EXPECT_EQ(*r, 5u);
  }());
}

// The calls that never wait: none (or Full, the packet left with the caller) where a read or write would
// wait, otherwise what they give.
TEST(PacketDevice, TryReadAndTryWriteNeverWait) {
  auto [a, b] = pair(2);
  EXPECT_FALSE(b.try_read_packet().has_value());  // nothing queued
  Packet first = bytes(40, 7);
  ASSERT_EQ(a.try_write_packet(std::move(first)), async::SendStatus::Ok);
  Packet second = bytes(41, 8);
  ASSERT_EQ(a.try_write_packet(std::move(second)), async::SendStatus::Ok);
  Packet third = bytes(42, 9);
  EXPECT_EQ(a.try_write_packet(std::move(third)), async::SendStatus::Full);  // a write would wait
  EXPECT_EQ(third.size(), 42u);                                              // still the caller's
  auto got = b.try_read_packet();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 40u);  // in order, one packet per read
  EXPECT_EQ((*got)[0], 7);
  ASSERT_EQ(a.try_write_packet(std::move(third)), async::SendStatus::Ok);  // room again
  EXPECT_EQ(b.try_read_packet()->size(), 41u);
  EXPECT_EQ(b.try_read_packet()->size(), 42u);
  { auto gone = std::move(b); }
  Packet late = bytes(5, 1);
  EXPECT_EQ(a.try_write_packet(std::move(late)), async::SendStatus::Closed);
}

TEST(PacketDevice, DroppedPeerEndsReadsAfterTheQueueAndFailsWrites) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto [a, b] = pair(16);
    Packet p6 = bytes(20, 1);
    co_await a.write(p6);
    EXPECT_TRUE(a.shutdown().has_value());  // does not end the peer's reading
    EXPECT_TRUE(a.flush().has_value());
    { auto gone = std::move(a); }
    std::vector<std::uint8_t> buf(100);
    auto r1 = co_await b.read(buf);
    EXPECT_EQ(*r1, 20u);  // what was queued still arrives
    auto r2 = co_await b.read(buf);
    EXPECT_EQ(*r2, 0u);  // then the end of the stream
    auto r3 = co_await b.read(buf);
    EXPECT_EQ(*r3, 0u);
    for (int i = 0; i < 2; ++i) {
      Packet p7 = bytes(10, 1);
      auto w = co_await b.write(p7);
      CO_ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().kind(), IoErrorKind::BrokenPipe);
      EXPECT_EQ(w.error().text(), "packet channel closed");
    }
  }());
}

TEST(PacketDevice, EmptyWriteReadsAsZeroBytes) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto [a, b] = pair(4);
    auto w = co_await a.write({});
    EXPECT_EQ(*w, 0u);
    std::vector<std::uint8_t> buf(10);
    auto r = co_await b.read(buf);
    EXPECT_EQ(*r, 0u);
  }());
}

// The packet threads and the engine hand packets over on different threads, without a shared lock: every
// packet arrives once, in order and intact, and the end of the stream follows the last packet. The
// channel is small enough that both sides keep waiting for each other, and the writer in turns wakes the
// reader for each packet, leaves it asleep for a burst (woken by the channel filling up, every
// kWakeEvery packets or at wake_reader) and copies, while the reader takes packets a batch at a time and
// sleeps in turns in PacketBatch and in the device: a lost wake-up hangs here.
TEST(PacketDevice, TwoThreadsHandOverEveryPacketInOrder) {
  constexpr std::uint32_t kCount = 200000;
  for (std::size_t capacity : {std::size_t{4}, kWakeEvery * 2}) {
    auto [a, b] = pair(capacity);
    auto run_on_thread = [](awaitable<void> body) {
      return std::thread([body = std::move(body)]() mutable {
        asio::io_context ctx(1);
        asio::co_spawn(ctx, std::move(body), asio::detached);
        ctx.run();
      });
    };
    std::thread writer = run_on_thread([](PacketDevice end) -> awaitable<void> {
      for (std::uint32_t i = 0; i < kCount; ++i) {
        Packet p(5 + i % 61, static_cast<std::uint8_t>(i));
        std::memcpy(p.data(), &i, 4);
        const std::uint32_t mode = i / 1000 % 3;
        const bool burst = mode == 1 || (mode == 2 && i % 3 != 0);
        if (mode == 0 && i % 3 == 0) {
          auto w = co_await end.write(p);  // a copy into a buffer of the pool
          if (!w) co_return;
        } else if (end.try_write_packet(std::move(p), burst) == async::SendStatus::Full) {
          auto w = co_await end.write_packet(std::move(p));
          if (!w) co_return;
        }
        if (mode == 2 && i % 10 == 9) end.wake_reader();  // a burst ends
      }
    }(std::move(a)));
    std::uint32_t received = 0;
    bool intact = true;
    std::thread reader = run_on_thread([](PacketDevice end, std::uint32_t& n, bool& ok) -> awaitable<void> {
      auto [rd, wr] = PacketDevice::split(std::move(end));
      PacketBatch batch(rd);
      for (;;) {
        std::optional<Packet> p = batch.try_next();
        if (!p && n / 777 % 2 == 0) p = co_await rd.read_packet();
        if (!p && n / 777 % 2 == 1) p = co_await batch.next();
        if (!p) co_return;  // the writer's end is gone and everything has been read
        std::uint32_t seq = 0;
        std::memcpy(&seq, p->data(), 4);
        ok = ok && seq == n && p->size() == 5 + n % 61 && p->back() == static_cast<std::uint8_t>(n);
        ++n;
        batch.done(std::move(*p));
      }
    }(std::move(b), received, intact));
    writer.join();
    reader.join();
    EXPECT_EQ(received, kCount) << "capacity " << capacity;
    EXPECT_TRUE(intact);
  }
}

// A read that loses a race (the other task finished first) takes nothing: the packet that comes
// afterwards is there for the next read.
TEST(PacketDevice, AReadThatLosesARaceTakesNothing) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto [a, b] = pair(4);
    auto r = co_await async::either(b.read_packet(), async::sleep(5ms));
    EXPECT_EQ(r.index(), 1u);
    Packet p(7, 3);
    CO_ASSERT_EQ(a.try_write_packet(std::move(p)), async::SendStatus::Ok);
    auto got = co_await b.read_packet();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 7u);
  }());
}

// A packet thread calls wake_reader each time it finds nothing to read. The sleeping reader is woken only
// for packets handed over without a wake-up of their own: an idle thread wakes nobody, and so never
// reaches into the reader's runtime while that one is going away.
TEST(PacketDevice, WakeReaderWakesASleepingReaderOnlyForUnannouncedPackets) {
  asio::io_context ctx(1);
  auto [a, b] = pair(8);
  std::optional<std::optional<Packet>> got;
  asio::co_spawn(
      ctx,
      [](PacketDevice& end, std::optional<std::optional<Packet>>& out) -> awaitable<void> {
        out = co_await end.read_packet();
      }(b, got),
      asio::detached);
  ctx.poll();  // the reader is asleep now
  ctx.restart();
  for (int i = 0; i < 3; ++i) a.wake_reader();
  EXPECT_EQ(ctx.poll(), 0u) << "an idle wake_reader woke the reader";
  ctx.restart();

  Packet p(9, 1);
  ASSERT_EQ(a.try_write_packet(std::move(p), true), async::SendStatus::Ok);
  EXPECT_EQ(ctx.poll(), 0u) << "a packet with more to follow woke the reader";
  ctx.restart();
  a.wake_reader();
  ctx.run_for(1s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size(), 9u);
}

// A read half whose reads are scripted.
struct ScriptedReader {
  std::vector<qv::expected<std::size_t, IoError>> script;
  std::size_t i = 0;
  awaitable<qv::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) {
    auto r = script.at(i++);
    if (r && *r > 0) std::fill_n(buf.begin(), *r, static_cast<std::uint8_t>(*r));
    co_return r;
  }
};

TEST(Pumps, ReadPumpForwardsPacketsAndOneErrorOrEndsQuietly) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    {
      auto [tx, rx] = async::channel<netstack::Inbound>(16);
      ScriptedReader r{{std::size_t{3}, qv::unexpected(IoError(IoErrorKind::Other, "boom")), std::size_t{4}}};
      co_await netstack::read_pump(std::move(r), std::move(tx));
      auto a = co_await rx.recv();
      CO_ASSERT_TRUE(a && std::holds_alternative<Packet>(*a));
      EXPECT_EQ(std::get<Packet>(*a), Packet(3, 3));
      auto b = co_await rx.recv();
      CO_ASSERT_TRUE(b && std::holds_alternative<IoError>(*b));
      EXPECT_EQ(std::get<IoError>(*b).text(), "boom");
      auto c = co_await rx.recv();
      EXPECT_FALSE(c);  // ended after the error
    }
    {
      auto [tx, rx] = async::channel<netstack::Inbound>(16);
      ScriptedReader r{{std::size_t{2}, std::size_t{0}, std::size_t{9}}};
      co_await netstack::read_pump(std::move(r), std::move(tx));
      auto a = co_await rx.recv();
      EXPECT_TRUE(a);
      auto b = co_await rx.recv();
      EXPECT_FALSE(b);  // a zero-byte read ends it without an item
    }
  }());
}

struct ScriptedWriter {
  std::shared_ptr<std::vector<Packet>> written = std::make_shared<std::vector<Packet>>();
  std::optional<IoError> fail_at_second;
  bool zero = false;
  awaitable<qv::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> d) {
    if (zero) co_return std::size_t{0};
    if (fail_at_second && written->size() == 1) co_return qv::unexpected(*fail_at_second);
    written->emplace_back(d.begin(), d.end());
    co_return d.size();
  }
  qv::expected<void, IoError> shutdown() { return {}; }
};

TEST(Pumps, WritePumpDrainsThenEndsOrStopsAtTheFirstError) {
  async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    {
      auto [tx, rx] = async::channel<Packet>(16);
      tx.try_send(Packet(5, 1));
      tx.try_send(Packet{});  // skipped without a write
      tx.try_send(Packet(6, 2));
      tx.reset();  // the last sender is gone: what is queued is still written
      ScriptedWriter w;
      auto r = co_await netstack::write_pump(std::move(rx), w);
      EXPECT_TRUE(r.has_value());
      CO_ASSERT_EQ(w.written->size(), 2u);
      EXPECT_EQ((*w.written)[1], Packet(6, 2));
    }
    {
      auto [tx, rx] = async::channel<Packet>(16);
      tx.try_send(Packet(5, 1));
      tx.try_send(Packet(5, 2));
      tx.try_send(Packet(5, 3));
      ScriptedWriter w;
      w.fail_at_second = IoError(IoErrorKind::BrokenPipe, "packet channel closed");
      auto r = co_await netstack::write_pump(std::move(rx), w);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "packet channel closed");
      EXPECT_EQ(w.written->size(), 1u);
    }
    {
      auto [tx, rx] = async::channel<Packet>(16);
      tx.try_send(Packet(5, 1));
      ScriptedWriter w;
      w.zero = true;
      auto r = co_await netstack::write_pump(std::move(rx), w);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
      EXPECT_EQ(r.error().text(), "write zero");
    }
  }());
}

TEST(IoError, DisplayForms) {
  EXPECT_EQ(IoError(IoErrorKind::TimedOut).text(), "timed out");
  EXPECT_EQ(IoError(IoErrorKind::InvalidInput, "mtu below 1280").text(), "mtu below 1280");
  EXPECT_EQ(IoError::from_os(87, "The parameter is incorrect.").text(), "The parameter is incorrect. (os error 87)");
#if defined(_WIN32)
  EXPECT_EQ(kind_of_os_code(87), IoErrorKind::InvalidInput);
  EXPECT_EQ(kind_of_os_code(131), IoErrorKind::InvalidInput);
  EXPECT_EQ(kind_of_os_code(10022), IoErrorKind::InvalidInput);
  EXPECT_EQ(kind_of_os_code(80), IoErrorKind::AlreadyExists);
  EXPECT_EQ(kind_of_os_code(183), IoErrorKind::AlreadyExists);
  EXPECT_EQ(kind_of_os_code(999999), IoErrorKind::Uncategorized);
#endif
  auto refused = IoError::from_error_code(asio::error::connection_refused);
  EXPECT_EQ(refused.kind(), IoErrorKind::ConnectionRefused);
  EXPECT_TRUE(refused.os_code().has_value());
  EXPECT_EQ(IoError::from_error_code(asio::error::eof).kind(), IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace qv::device
