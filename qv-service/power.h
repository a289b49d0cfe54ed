// Power signals and what the controller is told about them.
//
// Three sources post PowerEvents into one bounded channel (room for 32): the service control handler
// (suspend and resume notifications), the Modern Standby watch (Kernel-Power records 506 and 507) and the
// power task's own 5 s tick, which takes a wall-clock jump of more than 35 s for a sleep nobody reported.
// The power task alone owns PowerState; it decides per event which suspend and resume commands the
// controller gets and sends them one at a time. Senders never wait: a full channel drops the event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/experimental/as_tuple.hpp>

#include "qv-base/async.h"
#include "qv-base/time.h"
#include "qv-service/power_event.h"

namespace qv::power {

inline constexpr std::string_view kTarget = "quorvanta_service::windows::power";
inline constexpr std::size_t kChannelCapacity = 32;

using PowerSender = async::Sender<PowerEvent>;
using PowerReceiver = async::Receiver<PowerEvent>;

// The text form in log lines: "Suspend", "Resume", "StandbyEnter { at: 133..., reason: 12 }" (reason
// "none" when absent), "ClockJump { since: 133... }".
std::string debug_text(const PowerEvent& event);

// The reason in decimal, or "unknown".
std::string reason_text(std::optional<std::uint32_t> reason);

// The wall clock in ticks.
Ticks wall_ticks(const time::Clock& clock);

struct PowerState {
  std::optional<Ticks> last_wake;  // the last wake reported to the controller
  bool asleep = false;             // a suspend was reported and no resume since
  friend bool operator==(const PowerState&, const PowerState&) = default;
};

// The commands for `event` handled at `now`, in sending order: true is suspend, false resume. Logs one
// record and updates the state.
std::vector<bool> on_power_event(PowerState& state, const PowerEvent& event, Ticks now);

// More than this between two ticks is a clock jump; exactly this is not.
inline constexpr Ticks kClockJumpThreshold = 35 * kTicksPerSecond;

// One tick of the power task read at `now`: the ClockJump to handle, if any. `last_tick` becomes `now`.
// A clock set back brings a later `last_wake` back to `now`: otherwise every standby record until the
// clock caught up again would look older than the last wake and be ignored as stale.
std::optional<PowerEvent> on_tick(PowerState& state, Ticks& last_tick, Ticks now);

// Sends one power command to the controller and waits for its answer; false when the controller is gone.
using SendPowerCommand = std::function<async::awaitable<bool>(bool suspend)>;

struct PowerTaskConfig {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(5);
  const time::Clock* clock = nullptr;  // the wall clock of ticks and decisions; the real clock when null
};

// The power task: events and ticks in, commands out, until a command finds the controller gone.
async::awaitable<void> forward_power_events(SendPowerCommand send, PowerReceiver events, PowerTaskConfig config = {});

}  // namespace qv::power
