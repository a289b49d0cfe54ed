// The health probes of a running phone session. `schedule_probes` (controller_state.h) runs on every tick
// and starts the probes that are due; each probe is a short task that does its one job, sends exactly one
// session event with its result and ends. What the controller concludes from the results is in
// session_events.cpp.
//
// - Channel probe: does the phone's SOCKS server still answer a greeting through the probe relay in time.
// - Latency probe: the same greeting, timed; it feeds the health monitor's channel item.
// - Re-check: is the companion app still the same session, and does traffic still leave through the phone.
// - Captive probe: does the captive-portal page come back as expected over the computer's own network.
//
// No probe fails the session by itself, none logs, and each is bounded in time (round trips by their
// time-outs, the hello by its limit, the exit check and the captive probe by their own), so the in-flight
// flag it set is always cleared by its event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qv-base/async.h"
#include "qv-controller/controller.h"
#include "qv-link/phone.h"
#include "qv-phone/exit_check.h"
#include "qv-phone/phone_hello.h"
#include "qv-phone/session_event.h"

namespace qv::controller {

// ChannelProbe with ok = whether the greeting through `probe_port` came back within `timeout`.
awaitable<void> channel_probe_task(Duration timeout, SessionEventSender events, std::uint64_t session,
                                   std::uint16_t probe_port);

// Latency with the greeting's round trip through `probe_port`, or none past `timeout`.
awaitable<void> latency_probe_task(Duration timeout, SessionEventSender events, std::uint64_t session,
                                   std::uint16_t probe_port);

// Recheck: Failed with the hello's error (PhoneTooOld for an app no longer compatible), SessionChanged
// when the app greets with another session id than `session_id`, otherwise the exit check through
// `probe_port`: Reachable or NoExit. `hello` bounds the hello exchange (5 s by default).
awaitable<void> recheck_task(SessionEventSender events, std::uint64_t session, phone::PhoneTarget target,
                             std::string session_id, std::uint16_t probe_port,
                             std::shared_ptr<const exit_check::ExitCheck> exit_check, phone::HelloOptions hello = {});

// Captive with the captive-portal probe's result.
awaitable<void> captive_probe_task(std::shared_ptr<const exit_check::CaptiveProbe> probe, SessionEventSender events,
                                   std::uint64_t session);

}  // namespace qv::controller
