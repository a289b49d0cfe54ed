/*
 * Starts the running session's health probes when they are due, and runs each one as a short task
 * that sends one SessionEvent tagged with the session number. schedule_probes compares the
 * session's due times and in-flight flags with the clock. For each due probe it sets the flag and
 * the next due time, then spawns the task into the session's task set on the controller's
 * executor. The flag is cleared only when the result is handled, so a probe never overlaps itself.
 * The re-check chains a hello fetch with an exit check through the probe relay.
 */
#include "qv-controller/probes.h"

#include <algorithm>
#include <utility>

#include "qv-controller/controller_state.h"
#include "qv-controller/health_monitor.h"
#include "qv-link/error.h"
#include "qv-phone/forwarder.h"

namespace qv::controller {

namespace {

// Sends the probe's one event, waiting for room; a closed channel drops it. The event is a named value
// before the co_await (g++ 12 destroys a temporary built inside one twice).
awaitable<void> report(SessionEventSender& events, SessionEvent event) { co_await events.send(std::move(event)); }

// The checks run in order: a failed hello gives its own error reason, an incompatible app gives
// PhoneTooOld, and a different session id gives SessionChanged. Compatibility is tested before the
// id, so a too-old app that also has a new session is reported as Failed, not SessionChanged.
RecheckOutcome recheck_outcome(const qv::expected<phone_api::Hello, CoreError>& hello, const std::string& session_id) {
  if (!hello) return RecheckOutcome::Failed{error::to_reason(hello.error())};
  if (!phone::check_phone_compatibility(*hello)) {
    return RecheckOutcome::Failed{ipc::ErrorReason(ipc::ErrorCode::PhoneTooOld)};
  }
  if (hello->sessionID != session_id) return RecheckOutcome::SessionChanged{};
  return RecheckOutcome::Reachable{};  // so far: the exit check decides
}

}  // namespace

awaitable<void> channel_probe_task(Duration timeout, SessionEventSender events, std::uint64_t session,
                                   std::uint16_t probe_port) {
  // Only whether a round trip came back within the time-out matters here; the measured time is
  // dropped.
  const auto rtt = co_await forwarder::round_trip(probe_port, timeout);
  SessionEvent event(SessionEvent::ChannelProbe{session, rtt.has_value()});
  co_await report(events, std::move(event));
}

awaitable<void> latency_probe_task(Duration timeout, SessionEventSender events, std::uint64_t session,
                                   std::uint16_t probe_port) {
  const auto rtt = co_await forwarder::round_trip(probe_port, timeout);
  SessionEvent::Latency latency;
  latency.session = session;
  // With no round trip, latency.rtt stays empty. That empty value is how the event says the
  // greeting did not come back within the time-out.
  if (rtt) latency.rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(*rtt);
  SessionEvent event(latency);
  co_await report(events, std::move(event));
}

awaitable<void> recheck_task(SessionEventSender events, std::uint64_t session, phone::PhoneTarget target,
                             std::string session_id, std::uint16_t probe_port,
                             std::shared_ptr<const exit_check::ExitCheck> exit_check, phone::HelloOptions hello) {
  const auto fetched = co_await phone::fetch_hello(std::move(target), hello);
  RecheckOutcome outcome = recheck_outcome(fetched, session_id);
  // Only the same session on a compatible app is worth the exit check.
  if (outcome.is<RecheckOutcome::Reachable>()) {
    // The exit check goes through the probe relay's port; a false result turns Reachable into
    // NoExit.
    const bool exits = co_await exit_check->start(probe_port);
    if (!exits) outcome = RecheckOutcome::NoExit{};
  }
  SessionEvent::Recheck recheck{std::move(outcome), session};
  SessionEvent event(std::move(recheck));
  co_await report(events, std::move(event));
}

awaitable<void> captive_probe_task(std::shared_ptr<const exit_check::CaptiveProbe> probe, SessionEventSender events,
                                   std::uint64_t session) {
  const bool ok = co_await probe->start();
  SessionEvent event(SessionEvent::Captive{session, ok});
  co_await report(events, std::move(event));
}

// Without a session nothing starts, and nothing else is touched.
void schedule_probes(Controller& c, const SessionEventSender& events) {
  if (!c.session) return;
  Session& s = *c.session;
  const MonoTime now = c.now();
  // Every task started by this call carries the current session_counter, so each result names the
  // session it was started for.
  const std::uint64_t number = c.session_counter;
  const ControllerConfig& config = c.config;
  const bool recheck_due = !s.recheck_in_flight && now >= s.next_recheck;

  if (!s.channel_probe_in_flight && now >= s.next_channel_probe) {
    // The next due time counts from now, not from the old due time. For example, a channel probe
    // due at 5 s that starts at 5 s is next due at 5 + channel_probe_every.
    s.next_channel_probe = now + config.channel_probe_every;
    s.channel_probe_in_flight = true;
    spawn_session_task(s.tasks, c.executor,
                       channel_probe_task(config.channel_probe_timeout, events, number, s.probe_relay.port()));
  }

  if (recheck_due) {
    s.recheck_in_flight = true;
    s.next_recheck = now + config.recheck_every;
    spawn_session_task(s.tasks, c.executor,
                       recheck_task(events, number, phone::PhoneTarget(s.serial, s.device_id, config.usbmuxd),
                                    s.hello.sessionID, s.probe_relay.port(), config.exit_check));
  }

  if (!s.latency_probe_in_flight && now >= s.next_latency_probe) {
    // Metric staleness is checked once per latency probe start, with both the monotonic and the
    // wall clock.
    c.health.check_metrics_staleness(now, c.wall_now());
    s.next_latency_probe = now + config.health.latency_probe_every;
    s.latency_probe_in_flight = true;
    spawn_session_task(s.tasks, c.executor,
                       latency_probe_task(config.health.latency_probe_timeout, events, number, s.probe_relay.port()));
  }

  // While something is wrong the captive probe runs at least every few seconds; its regular due time is
  // set when its result arrives.
  if (c.health.state(monitor::Item::Tunnel) == ipc::ProbeStatus::Failed || c.health.cause()) {
    // std::min only ever brings the due time forward. For example, due at 12 s with a failing
    // interval of 3 s at now 0 gives 3 s, while a due time of 1 s stays at 1 s.
    s.next_captive_probe = std::min(s.next_captive_probe, now + config.health.captive_probe_every_when_failing);
  }
  // Unlike the other probes, the due time is not moved here. It stays in the past while the probe
  // is in flight, and the in-flight flag alone keeps a second captive probe from starting.
  if (!s.captive_probe_in_flight && now >= s.next_captive_probe) {
    s.captive_probe_in_flight = true;
    spawn_session_task(s.tasks, c.executor, captive_probe_task(config.captive_probe, events, number));
  }
}

}  // namespace qv::controller
