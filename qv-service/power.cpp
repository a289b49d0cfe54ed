/*
 * Turns power events into suspend and resume commands for the controller, and runs the task that
 * delivers them. on_power_event applies the rules to a PowerState, and on_tick watches the wall
 * clock for jumps that reveal an unreported sleep. forward_power_events joins the two: it waits on
 * the event channel or its timer, routes each result through on_power_event and awaits each
 * command before the next. The state and the last tick are locals of that one coroutine.
 */
#include "qv-service/power.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "qv-base/log.h"

namespace qv::power {

namespace {

std::string_view kind_name(PowerEvent::Kind kind) {
  switch (kind) {
    case PowerEvent::Kind::Suspend:
      return "Suspend";
    case PowerEvent::Kind::Resume:
      return "Resume";
    case PowerEvent::Kind::StandbyEnter:
      return "StandbyEnter";
    case PowerEvent::Kind::StandbyExit:
      return "StandbyExit";
    case PowerEvent::Kind::ClockJump:
      return "ClockJump";
  }
  return "?";
}

// Only standby records carry a time of their own to compare with the last wake.
bool is_standby(const PowerEvent& e) {
  return e.kind == PowerEvent::Kind::StandbyEnter || e.kind == PowerEvent::Kind::StandbyExit;
}

}  // namespace

// Suspend and Resume print only their kind; the standby kinds add their time and reason, and
// ClockJump its earlier tick.
std::string debug_text(const PowerEvent& event) {
  switch (event.kind) {
    case PowerEvent::Kind::Suspend:
    case PowerEvent::Kind::Resume:
      return std::string(kind_name(event.kind));
    case PowerEvent::Kind::StandbyEnter:
    case PowerEvent::Kind::StandbyExit:
      return fmt::format("{} {{ at: {}, reason: {} }}", kind_name(event.kind), event.at,
                         event.reason ? std::to_string(*event.reason) : std::string("none"));
    case PowerEvent::Kind::ClockJump:
      return fmt::format("ClockJump {{ since: {} }}", event.at);
  }
  return "?";
}

std::string reason_text(std::optional<std::uint32_t> reason) {
  return reason ? std::to_string(*reason) : std::string("unknown");
}

// The clock is read here as ticks, the unit used by records and the state.
Ticks wall_ticks(const time::Clock& clock) { return time::to_filetime(clock.wall_now()); }

std::vector<bool> on_power_event(PowerState& state, const PowerEvent& event, Ticks now) {
  using Kind = PowerEvent::Kind;
  constexpr bool kSuspend = true;
  constexpr bool kResume = false;
  // Only standby records can be stale. With a wake at T, a record at T - 1 is dropped even while
  // asleep, but one at exactly T is handled.
  if (is_standby(event) && state.last_wake && event.at < *state.last_wake) {
    QV_DEBUG(kTarget, "stale standby record ignored: {}", debug_text(event));
    return {};
  }
  switch (event.kind) {
    case Kind::ClockJump:
      // Asleep, the jump ends the sleep already reported: only a resume goes out, and the wake
      // becomes now.
      if (state.asleep) {
        QV_INFO(kTarget, "the wall clock jumped: the computer was asleep and is awake");
        state.asleep = false;
        state.last_wake = now;
        return {kResume};
      }
      // A jump whose earlier tick is not after the last wake is the same sleep a wake already
      // reported. With a wake at T+100 s, a jump since T+100 s sends nothing.
      if (state.last_wake && *state.last_wake >= event.at) {
        QV_DEBUG(kTarget, "wall clock jump already reported by a wake");
        return {};
      }
      QV_INFO(kTarget, "the wall clock jumped: the computer was asleep");
      state.last_wake = now;
      // Awake with no report of the sleep: a suspend then a resume, and asleep stays false.
      return {kSuspend, kResume};
    case Kind::Suspend:
      if (!state.asleep) {
        QV_INFO(kTarget, "power event: suspending");
        state.asleep = true;
        return {kSuspend};
      }
      // A repeated suspend falls through to the shared "already reported" line, as do a resume
      // while awake and an exit while awake.
      break;
    case Kind::Resume:
      if (state.asleep) {
        QV_INFO(kTarget, "power event: resumed");
        state.asleep = false;
        state.last_wake = now;
        return {kResume};
      }
      break;
    case Kind::StandbyEnter:
      // An enter always sends a suspend, even when already asleep; the second message only notes
      // that an exit was missed.
      if (!state.asleep) {
        QV_INFO(kTarget, "Modern Standby: entering (Kernel-Power {}, reason {})", kStandbyEnterId,
                reason_text(event.reason));
      } else {
        QV_INFO(kTarget, "Modern Standby: entering (Kernel-Power {}, reason {}; the last exit was missed)",
                kStandbyEnterId, reason_text(event.reason));
      }
      state.asleep = true;
      return {kSuspend};
    case Kind::StandbyExit:
      if (state.asleep) {
        QV_INFO(kTarget, "Modern Standby: exiting (Kernel-Power {}, reason {})", kStandbyExitId,
                reason_text(event.reason));
        state.asleep = false;
        // The wake of a standby exit is the record's own time rather than now, so later records
        // are judged against when the exit was logged.
        state.last_wake = event.at;
        return {kResume};
      }
      break;
  }
  // Every path logs exactly one record.
  QV_DEBUG(kTarget, "already reported: {}", debug_text(event));
  return {};
}

std::optional<PowerEvent> on_tick(PowerState& state, Ticks& last_tick, Ticks now) {
  // The tick is recorded before any check, so the next tick measures from this reading even after
  // a set-back or a jump.
  const Ticks prev = std::exchange(last_tick, now);
  if (now < prev) {
    // Only a last wake later than the new reading is pulled back; an earlier one stays as it was.
    if (state.last_wake && *state.last_wake > now) state.last_wake = now;
    return std::nullopt;
  }
  // The gap must be strictly greater: 35 s gives nothing, while 35 s plus 100 ns gives a jump
  // since the previous tick.
  if (now - prev > kClockJumpThreshold) return PowerEvent::clock_jump(prev);
  return std::nullopt;
}

async::awaitable<void> forward_power_events(SendPowerCommand send, PowerReceiver events, PowerTaskConfig config) {
  // A null clock in the config means the real clock.
  const time::Clock& clock = config.clock != nullptr ? *config.clock : time::real_clock();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(std::chrono::steady_clock::now());  // the first tick fires at once
  // The first tick compares this reading with the clock a moment later, so it cannot report a jump
  // by itself.
  Ticks last_tick = wall_ticks(clock);
  PowerState state;
  bool input_open = true;
  for (;;) {
    std::optional<PowerEvent> event;
    bool ticked = false;
    if (input_open) {
      auto r =
          co_await async::either(events.recv(), timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      // Index 0 means the channel finished first, and 1 means the timer did.
      if (r.index() == 0) {
        auto received = std::move(std::get<0>(r));
        if (!received) {
          // Once the channel has closed, only the timer is awaited, so clock jumps are still
          // reported.
          input_open = false;
          continue;
        }
        event = *received;
      } else {
        ticked = true;
      }
    } else {
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      ticked = true;
    }
    if (ticked) {
      // A late tick counts once; the next one is due a full period after it.
      timer.expires_after(config.tick);
      // The reading for this tick is taken after the timer has been set again.
      event = on_tick(state, last_tick, wall_ticks(clock));
      if (!event) continue;
    }
    // The clock is read again for the decision. A false answer from send ends the task, and its
    // receiver goes with it, so later try_send calls report Closed.
    for (const bool suspend : on_power_event(state, *event, wall_ticks(clock))) {
      if (!co_await send(suspend)) co_return;
    }
  }
}

}  // namespace qv::power
