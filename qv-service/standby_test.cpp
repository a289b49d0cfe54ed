#include "qv-service/standby.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "qv-base/co_test.h"
#include "qv-base/log.h"

namespace qv::power {
namespace {

const std::string kEnter =
    "<Event><System><EventID>506</EventID><TimeCreated SystemTime='2024-05-01T06:30:12Z'/></System>"
    "<EventData><Data Name='Reason'>3</Data></EventData></Event>";

TEST(StandbyContext, PostsRecordsUntilClosed) {
  auto [tx, rx] = async::channel<PowerEvent>(kChannelCapacity);
  StandbyContext context(std::move(tx));
  log::Capture capture;
  context.on_record(kEnter);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv()->kind, PowerEvent::Kind::StandbyEnter);
  context.on_record(std::nullopt);
  context.on_record("<EventID>505</EventID>");
  EXPECT_TRUE(capture.contains(log::Level::Debug, "unreadable Kernel-Power record"));
  EXPECT_EQ(rx.size(), 0u);
  // A callback after close posts nothing and logs nothing about it.
  context.close();
  capture.clear();
  context.on_record(kEnter);
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(rx.senders_gone());
}

TEST(StandbyContext, FullChannelDropsWithAWarning) {
  auto [tx, rx] = async::channel<PowerEvent>(kChannelCapacity);
  for (std::size_t i = 0; i < kChannelCapacity; ++i)
    ASSERT_EQ(tx.try_send(PowerEvent::suspend()), async::SendStatus::Ok);
  StandbyContext context(tx);
  log::Capture capture;
  context.on_record(kEnter);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "standby record dropped: StandbyEnter { at: "));
  rx.try_recv();
  context.on_record(kEnter);  // the next one finds room
  EXPECT_EQ(rx.size(), kChannelCapacity);
}

// Subscriptions alive: made and dropped on the watch's thread, looked at by the test's.
using Live = std::shared_ptr<std::atomic<int>>;

// A fake subscription: the test fails it through its wake signal.
struct FakeSubscription final : StandbySubscription {
  explicit FakeSubscription(Live live) : live(std::move(live)) { ++*this->live; }
  ~FakeSubscription() override { --*live; }
  // The watch asks for the signal once it has noted the subscription's start.
  const async::Notify& wake() const override {
    if (on_wait) on_wait();
    return signal;
  }
  async::Notify signal;
  Live live;
  std::function<void()> on_wait;
};

// Each attempt's outcome, in order: fail to subscribe, or subscribe and fail after `lives` seconds.
struct Attempt {
  bool subscribes;
  int lives = 0;
};

std::vector<std::string> delays_logged(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    const auto at = r.message.find("again in ");
    if (at != std::string::npos) out.push_back(r.message.substr(at + 9));
  }
  return out;
}

TEST(StandbyWatch, RetryDelays) {
  async::Runtime rt;
  time::ManualClock clock;
  auto live = std::make_shared<std::atomic<int>>(0);
  std::deque<Attempt> plan = {{false}, {false}, {false}, {true, 10}, {false}, {true, 60}, {false}};
  auto [tx, rx] = async::channel<PowerEvent>(kChannelCapacity);
  async::CancellationToken stop;
  StandbySubscribe subscribe = [&](PowerSender) -> qv::expected<std::unique_ptr<StandbySubscription>, std::string> {
    const Attempt a = plan.front();
    plan.pop_front();
    if (plan.empty()) stop.cancel();
    if (!a.subscribes) return qv::unexpected(std::string("The channel was not found. (0x80073AA1)"));
    auto s = std::make_unique<FakeSubscription>(live);
    // The subscription lives a.lives seconds; its failure is reported before the watch waits, which
    // still wakes it.
    s->on_wait = [&clock, lives = a.lives] { clock.advance(std::chrono::seconds(lives)); };
    s->signal.notify_one();
    return s;
  };
  StandbyWatchConfig config;
  config.clock = &clock;
  // Delays pass at once; once stopped, the stop wins.
  config.sleep = [&stop](std::chrono::steady_clock::duration) -> async::awaitable<void> {
    if (stop.is_cancelled()) co_await async::sleep(std::chrono::hours(1));
  };
  log::Capture capture;
  rt.block_on(watch_modern_standby(std::move(tx), stop, subscribe, config));
  EXPECT_EQ(delays_logged(capture),
            (std::vector<std::string>{"2.0 s", "4.0 s", "8.0 s", "16.0 s", "30.0 s", "2.0 s", "4.0 s"}));
  EXPECT_TRUE(capture.contains(
      log::Level::Warn,
      "not watching for Modern Standby: The channel was not found. (0x80073AA1); trying again in 2.0 s"));
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, "the Modern Standby subscription failed; subscribing again in 16.0 s"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "watching for Modern Standby (Kernel-Power 506/507)"));
  EXPECT_EQ(*live, 0);
}

TEST(StandbyWatch, StopWhileWatchingClosesTheSubscription) {
  async::Runtime rt;
  auto live = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = async::channel<PowerEvent>(kChannelCapacity);
  async::CancellationToken stop;
  StandbySubscribe subscribe = [&](PowerSender) -> qv::expected<std::unique_ptr<StandbySubscription>, std::string> {
    return std::make_unique<FakeSubscription>(live);
  };
  auto task = async::spawn(rt.executor(), watch_modern_standby(std::move(tx), stop, subscribe));
  rt.block_on([&]() -> async::awaitable<void> {
    while (*live == 0) co_await async::sleep(std::chrono::milliseconds(2));
    stop.cancel();
    const auto ended = co_await async::timeout(std::chrono::seconds(5), task.join());
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*live, 0);
    // The watch's own sender is gone with it.
    EXPECT_TRUE(rx.senders_gone());
  }());
}

}  // namespace
}  // namespace qv::power
