#include "qv-service/power.h"

#include <gtest/gtest.h>

#include <vector>

#include "qv-base/co_test.h"
#include "qv-base/log.h"

namespace qv::power {
namespace {

constexpr Ticks kS = kTicksPerSecond;
constexpr Ticks T0 = 133'000'000'000'000'000;  // a time in 2022
constexpr bool S = true;                       // suspend
constexpr bool R = false;                      // resume

struct Step {
  PowerEvent event;
  Ticks now;
  std::vector<bool> sent;
  std::string message;  // a piece of the one record logged
  log::Level level;
};

void run_steps(PowerState& state, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    log::Capture capture;
    EXPECT_EQ(on_power_event(state, step.event, step.now), step.sent) << "step " << i;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << "step " << i;
    EXPECT_EQ(records[0].level, step.level) << "step " << i;
    EXPECT_NE(records[0].message.find(step.message), std::string::npos) << "step " << i << ": " << records[0].message;
    EXPECT_EQ(records[0].target, kTarget);
  }
}

TEST(PowerRules, SuspendResumeAndRepeats) {
  PowerState state;
  run_steps(state, {
                       {PowerEvent::resume(), T0, {}, "already reported: Resume", log::Level::Debug},
                       {PowerEvent::suspend(), T0 + kS, {S}, "power event: suspending", log::Level::Info},
                       {PowerEvent::suspend(), T0 + 2 * kS, {}, "already reported: Suspend", log::Level::Debug},
                       {PowerEvent::resume(), T0 + 3 * kS, {R}, "power event: resumed", log::Level::Info},
                       {PowerEvent::resume(), T0 + 4 * kS, {}, "already reported: Resume", log::Level::Debug},
                   });
  EXPECT_EQ(state, (PowerState{T0 + 3 * kS, false}));
}

TEST(PowerRules, StandbyRecords) {
  PowerState state;
  run_steps(state,
            {
                {PowerEvent::standby_enter(T0, std::nullopt),
                 T0,
                 {S},
                 "Modern Standby: entering (Kernel-Power 506, reason unknown)",
                 log::Level::Info},
                {PowerEvent::standby_enter(T0 + kS, 12),
                 T0 + kS,
                 {S},
                 "Modern Standby: entering (Kernel-Power 506, reason 12; the last exit was missed)",
                 log::Level::Info},
                {PowerEvent::standby_exit(T0 + 9 * kS, 7),
                 T0 + 20 * kS,
                 {R},
                 "Modern Standby: exiting (Kernel-Power 507, reason 7)",
                 log::Level::Info},
                {PowerEvent::standby_exit(T0 + 10 * kS, 7),
                 T0 + 21 * kS,
                 {},
                 "already reported: StandbyExit",
                 log::Level::Debug},
                // Older than the last wake (the exit's own time): stale, even for an enter.
                {PowerEvent::standby_enter(T0 + 9 * kS - 1, 1),
                 T0 + 22 * kS,
                 {},
                 "stale standby record ignored: StandbyEnter { at: ",
                 log::Level::Debug},
                // The same time as the last wake is not stale.
                {PowerEvent::standby_enter(T0 + 9 * kS, 1),
                 T0 + 23 * kS,
                 {S},
                 "entering (Kernel-Power 506, reason 1)",
                 log::Level::Info},
                // Stale while asleep too.
                {PowerEvent::standby_exit(T0, 1), T0 + 24 * kS, {}, "stale standby record ignored", log::Level::Debug},
            });
  // The wake of a standby exit is the record's own time.
  EXPECT_EQ(state, (PowerState{T0 + 9 * kS, true}));
}

TEST(PowerRules, ClockJumps) {
  PowerState state;
  run_steps(state, {
                       // Nobody reported a sleep: suspend, then resume, and the wake is now.
                       {PowerEvent::clock_jump(T0),
                        T0 + 100 * kS,
                        {S, R},
                        "the wall clock jumped: the computer was asleep",
                        log::Level::Info},
                       // A jump from before that wake was reported already.
                       {PowerEvent::clock_jump(T0 + 100 * kS),
                        T0 + 200 * kS,
                        {},
                        "wall clock jump already reported by a wake",
                        log::Level::Debug},
                       {PowerEvent::suspend(), T0 + 300 * kS, {S}, "suspending", log::Level::Info},
                       // Asleep: the jump is the wake.
                       {PowerEvent::clock_jump(T0 + 300 * kS),
                        T0 + 400 * kS,
                        {R},
                        "the wall clock jumped: the computer was asleep and is awake",
                        log::Level::Info},
                       {PowerEvent::clock_jump(T0 + 400 * kS + 1),
                        T0 + 500 * kS,
                        {S, R},
                        "the wall clock jumped: the computer was asleep",
                        log::Level::Info},
                   });
  EXPECT_EQ(state, (PowerState{T0 + 500 * kS, false}));
}

TEST(PowerRules, TextForms) {
  EXPECT_EQ(debug_text(PowerEvent::suspend()), "Suspend");
  EXPECT_EQ(debug_text(PowerEvent::resume()), "Resume");
  EXPECT_EQ(debug_text(PowerEvent::standby_enter(-5, 3)), "StandbyEnter { at: -5, reason: 3 }");
  EXPECT_EQ(debug_text(PowerEvent::standby_exit(7, std::nullopt)), "StandbyExit { at: 7, reason: none }");
  EXPECT_EQ(debug_text(PowerEvent::clock_jump(9)), "ClockJump { since: 9 }");
  EXPECT_EQ(reason_text(std::nullopt), "unknown");
  EXPECT_EQ(reason_text(4294967295u), "4294967295");
}

TEST(PowerTick, JumpsOfMoreThan35Seconds) {
  PowerState state;
  Ticks last = T0;
  EXPECT_EQ(on_tick(state, last, T0), std::nullopt);  // the first tick compares the clock with itself
  EXPECT_EQ(on_tick(state, last, T0 + 35 * kS), std::nullopt);
  EXPECT_EQ(last, T0 + 35 * kS);
  EXPECT_EQ(on_tick(state, last, T0 + 70 * kS + 1), PowerEvent::clock_jump(T0 + 35 * kS));
  EXPECT_EQ(last, T0 + 70 * kS + 1);
  // Set back: nothing, and the next tick measures from the new reading.
  EXPECT_EQ(on_tick(state, last, T0), std::nullopt);
  EXPECT_EQ(on_tick(state, last, T0 + 5 * kS), std::nullopt);
}

// The clock set back after a wake: later standby records must not all count as stale.
TEST(PowerTick, ClockSetBackClampsTheLastWake) {
  PowerState state;
  on_power_event(state, PowerEvent::suspend(), T0 + 1000 * kS);
  on_power_event(state, PowerEvent::resume(), T0 + 1000 * kS);
  ASSERT_EQ(state.last_wake, T0 + 1000 * kS);
  Ticks last = T0 + 1000 * kS;
  EXPECT_EQ(on_tick(state, last, T0), std::nullopt);
  EXPECT_EQ(state.last_wake, T0);
  EXPECT_EQ(on_power_event(state, PowerEvent::standby_enter(T0 + 10 * kS, 1), T0 + 10 * kS), std::vector<bool>{S});
  // A wake before the new reading stays as it was.
  PowerState early{T0, false};
  Ticks last2 = T0 + 50 * kS;
  on_tick(early, last2, T0 + 20 * kS);
  EXPECT_EQ(early.last_wake, T0);
}

// The task sends each decision's commands in order and ends when one fails.
TEST(PowerTask, SendsCommandsInOrderAndEndsWhenTheControllerIsGone) {
  async::Runtime rt;
  time::ManualClock clock(time::from_filetime(T0));
  auto [tx, rx] = async::channel<PowerEvent>(kChannelCapacity);
  auto sent = std::make_shared<std::vector<bool>>();
  auto controller_alive = std::make_shared<std::atomic<bool>>(true);
  SendPowerCommand send = [sent, controller_alive](bool suspend) -> async::awaitable<bool> {
    if (!*controller_alive) co_return false;
    sent->push_back(suspend);
    co_return true;
  };
  auto task =
      async::spawn(rt.executor(), forward_power_events(send, std::move(rx), {std::chrono::milliseconds(20), &clock}));
  auto wait_for = [&](std::size_t n) -> async::awaitable<bool> {
    for (int i = 0; i < 500 && sent->size() < n; ++i) co_await async::sleep(std::chrono::milliseconds(10));
    co_return sent->size() >= n;
  };
  rt.block_on([&]() -> async::awaitable<void> {
    // The wall clock leaps 36 s between two ticks: suspend, then resume.
    co_await async::sleep(std::chrono::milliseconds(30));
    clock.set_wall(time::from_filetime(T0 + 36 * kS));
    CO_ASSERT_TRUE(co_await wait_for(2));
    CO_ASSERT_TRUE(tx.try_send(PowerEvent::suspend()) == async::SendStatus::Ok);
    CO_ASSERT_TRUE(tx.try_send(PowerEvent::resume()) == async::SendStatus::Ok);
    CO_ASSERT_TRUE(co_await wait_for(4));
    EXPECT_EQ(*sent, (std::vector<bool>{S, R, S, R}));
    *controller_alive = false;
    CO_ASSERT_TRUE(tx.try_send(PowerEvent::suspend()) == async::SendStatus::Ok);
    const auto ended = co_await async::timeout(std::chrono::seconds(5), task.join());
    CO_ASSERT_TRUE(ended.has_value());
    // Its receiver is gone with it.
    EXPECT_EQ(tx.try_send(PowerEvent::suspend()), async::SendStatus::Closed);
  }());
}

}  // namespace
}  // namespace qv::power
