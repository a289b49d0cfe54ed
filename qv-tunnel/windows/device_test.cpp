#include "qv-tunnel/windows/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "qv-base/log.h"
#include "testing/wintun-standin/standin_control.h"

// Allocations of one odd size, counted while `counting` is set (see AReceivedPacketIsCopiedOnce...).
namespace qv::wintun {
namespace {
constexpr std::size_t kCountedSize = 1499;
std::atomic<bool> counting{false};
std::atomic<int> allocations_of_counted_size{0};
}  // namespace
}  // namespace qv::wintun

void* operator new(std::size_t n) {
  if (n == qv::wintun::kCountedSize && qv::wintun::counting.load(std::memory_order_relaxed)) {
    qv::wintun::allocations_of_counted_size.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

namespace qv::wintun {
namespace {

using namespace std::chrono_literals;

constexpr GUID kGuid = {0x1b2c3d4e, 0x5f60, 0x4a71, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};

class PacketThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = load_with_hint();
    ASSERT_TRUE(l) << l.error().text();
    lib = *l;  // keeps the controls valid after the session is gone
    ctl = standin::controls();
    ctl.reset();
    auto a = create_adapter(lib, "qvtest0", "Quorvanta", kGuid);
    ASSERT_TRUE(a);
    auto s = start_session(*a, 0x400000);
    ASSERT_TRUE(s);
    session = *s;
    handle = session->handle();
  }
  void start() {
    auto r = start_threads(session, token);
    ASSERT_TRUE(r) << r.error().text();
    engine.emplace(std::move(r->first));
    threads = std::move(r->second);
  }
  // The next packet the engine's end reads (empty after `limit`).
  std::vector<std::uint8_t> engine_read(std::chrono::milliseconds limit = 2s) {
    std::vector<std::uint8_t> buf(70000);
    auto n = rt.block_on(async::timeout(limit, engine->read(buf)));
    if (!n || !*n) return {};
    buf.resize(**n);
    return buf;
  }
  void engine_write(std::vector<std::uint8_t> p) { ASSERT_TRUE(rt.block_on(engine->write(p))); }
  // Waits until the stand-in holds a sent packet.
  std::vector<std::uint8_t> sent(std::chrono::milliseconds limit = 2s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::vector<BYTE> buf(70000);
    while (std::chrono::steady_clock::now() < until) {
      int n = ctl.take_sent(handle, buf.data(), static_cast<DWORD>(buf.size()));
      if (n >= 0) return {buf.begin(), buf.begin() + n};
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }
  bool wait_cancelled(std::chrono::milliseconds limit = 2s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!token.is_cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return token.is_cancelled();
  }
  void TearDown() override {
    token.cancel();
    join_threads(threads);
    engine.reset();
    session.reset();
  }

  // Waits until `entry` was called `n` times.
  void wait_calls(const char* entry, int n) {
    auto until = std::chrono::steady_clock::now() + 2s;
    while (ctl.calls(entry) < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  }

  async::Runtime rt;
  std::shared_ptr<Wintun> lib;
  standin::Controls ctl;
  std::shared_ptr<WintunSession> session;
  void* handle = nullptr;
  async::CancellationToken token;
  std::optional<device::PacketDevice> engine;
  DeviceThreads threads;
};

// An empty packet is dropped either way: from Windows it would read as the end of the stream on the
// engine's side, and from the engine it is no packet Wintun takes; the packets after it go through.
TEST_F(PacketThreads, CarryPacketsBothWaysAndDropEmptyOnes) {
  start();
  const BYTE empty[1] = {};
  const BYTE first[] = {0x45, 1, 2, 3};
  ctl.inject(handle, empty, 0);
  ctl.inject(handle, first, sizeof first);
  EXPECT_EQ(engine_read(), std::vector<std::uint8_t>(std::begin(first), std::end(first)));

  engine_write({});
  engine_write({0x60, 9, 8});
  EXPECT_EQ(sent(), (std::vector<std::uint8_t>{0x60, 9, 8}));
  EXPECT_FALSE(token.is_cancelled());
}

// A received packet is copied once, out of Wintun's ring straight into a buffer of the device's pool:
// no allocation of the packet's own size is made for it (counted at an odd size no pool buffer has).
TEST_F(PacketThreads, AReceivedPacketIsCopiedOnceIntoAPooledBuffer) {
  start();
  std::vector<BYTE> packet(kCountedSize, 0x45);
  constexpr int kPackets = 50;
  allocations_of_counted_size = 0;
  counting = true;
  for (int i = 0; i < kPackets; ++i) {
    packet[1] = static_cast<BYTE>(i);
    ctl.inject(handle, packet.data(), static_cast<DWORD>(packet.size()));
    const auto got = engine_read();
    ASSERT_EQ(got.size(), packet.size());
    ASSERT_EQ(got[1], static_cast<std::uint8_t>(i));
  }
  counting = false;
  EXPECT_EQ(allocations_of_counted_size.load(), 0);
}

TEST_F(PacketThreads, IdleReceiveThreadPollsEvery100msAndStopsOnCancel) {
  log::Capture capture;
  start();
  std::this_thread::sleep_for(450ms);
  int polls = ctl.calls("WintunReceivePacket");
  // One ask per 100 ms wait: neither asleep nor spinning.
  EXPECT_GE(polls, 3);
  EXPECT_LE(polls, 12);
  auto before = std::chrono::steady_clock::now();
  token.cancel();
  threads.receive.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PacketThreads, FullRingAndRefusedPacketsAreDroppedQuietly) {
  log::Capture capture;
  start();
  ctl.fail("WintunAllocateSendPacket", 111, 1);
  engine_write({1});
  wait_calls("WintunAllocateSendPacket", 1);
  ctl.fail("WintunAllocateSendPacket", 87, 1);  // InvalidInput
  engine_write({2});
  wait_calls("WintunAllocateSendPacket", 2);
  engine_write({3});
  EXPECT_EQ(sent(), std::vector<std::uint8_t>{3});
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PacketThreads, OtherSendErrorEndsEveryThreadOnce) {
  log::Capture capture;
  start();
  ctl.fail("WintunAllocateSendPacket", 1117, 1);
  engine_write({1});
  ASSERT_TRUE(wait_cancelled());
  join_threads(threads);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "qv_platform::windows::device");
  EXPECT_TRUE(records[0].message.starts_with("wintun send ended: ")) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with("(os error 1117)")) << records[0].message;
}

TEST_F(PacketThreads, ReceiveErrorCancelsTheToken) {
  log::Capture capture;
  ctl.fail("WintunReceivePacket", 1117, 1);
  start();
  ASSERT_TRUE(wait_cancelled());
  join_threads(threads);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "wintun receive ended: "));
}

TEST_F(PacketThreads, DroppedEngineEndEndsBothThreadsQuietly) {
  log::Capture capture;
  start();
  engine.reset();
  threads.send.join();  // reads the end of the stream at once
  const BYTE p[] = {0x45};
  ctl.inject(handle, p, 1);  // the next hand-over fails
  threads.receive.join();
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PacketThreads, FailedSendThreadStartJoinsTheReceiveThread) {
  auto starter = [](const char* name, std::move_only_function<void()> body) -> qv::expected<std::thread, IoError> {
    if (std::string_view(name) == "wintun-send") return qv::unexpected(IoError::from_os(8, "not enough memory"));
    return start_named_thread(name, std::move(body));
  };
  auto r = start_threads(session, token, starter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), 8);
  EXPECT_TRUE(token.is_cancelled());
  // Every thread's session reference is gone: the test's own is the last.
  EXPECT_EQ(session.use_count(), 1);
}

TEST_F(PacketThreads, LastThreadToLetGoEndsTheSession) {
  start();
  session.reset();  // the backend lets go first
  EXPECT_EQ(ctl.calls("WintunEndSession"), 0);
  token.cancel();
  join_threads(threads);
  EXPECT_EQ(ctl.calls("WintunEndSession"), 1);
}

}  // namespace
}  // namespace qv::wintun
