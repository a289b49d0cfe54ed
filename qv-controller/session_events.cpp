// What the controller does with the events of the session tasks and the describe tasks: health samples
// for the monitor, re-checks pulled forward, the phone's metrics and battery facts kept, and the session
// torn down or released when the phone's side of it changed or failed.
#include <algorithm>
#include <utility>

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"
#include "qv-controller/health_monitor.h"
#include "qv-phone/battery.h"
#include "qv-phone/phone_api.h"

namespace qv::controller {

namespace {

// A health sample, applied only while the monitor judges a session.
void sample_if_active(Controller& c, monitor::Item item, monitor::Sample sample) {
  if (!c.health.active()) return;
  c.health.apply_transitions(c.health.sample(item, sample, c.wall_now()));
}

void on_metrics(Controller& c, const phone_api::PhoneMetrics& metrics) {
  const MonoTime now = c.now();  // the frame's arrival
  phone_api::update_metrics_sample(c.metrics, metrics, now);
  const ipc::MetricsFrame frame = phone_api::sanitize_metrics(metrics);
  c.health.metrics_received(frame, c.wall_now(), now);

  // The phone saying that its exit stopped working pulls the next re-check forward, once per change of
  // the flag and at most once per metrics_recheck_min_gap.
  Session& s = *c.session;
  const std::optional<bool> exit = frame.exit_ok;
  if (exit == false && s.phone_exit != false &&
      (!s.last_metrics_recheck || now - *s.last_metrics_recheck >= c.config.metrics_recheck_min_gap)) {
    s.last_metrics_recheck = now;
    s.next_recheck = now;
  }
  s.phone_exit = exit;
}

void on_channel_probe(Controller& c, bool ok) {
  Session& s = *c.session;
  s.channel_probe_in_flight = false;
  if (ok) {
    s.channel_probe_failures = 0;
    return;
  }
  // Two failures in a row: check the whole path at once.
  if (++s.channel_probe_failures >= 2) {
    s.channel_probe_failures = 0;
    s.next_recheck = c.now();
  }
}

void on_latency(Controller& c, std::optional<std::chrono::nanoseconds> rtt) {
  c.session->latency_probe_in_flight = false;
  if (!c.health.active()) return;
  if (rtt) c.health.set_channel_rtt(*rtt);
  sample_if_active(c, monitor::Item::Channel, rtt.has_value());
}

void on_captive(Controller& c, bool ok) {
  c.session->captive_probe_in_flight = false;
  sample_if_active(c, monitor::Item::Tunnel, ok);
  const bool healthy = ok && c.health.state(monitor::Item::Tunnel) != ipc::ProbeStatus::Failed && !c.health.cause();
  const monitor::HealthConfig& h = c.config.health;
  c.session->next_captive_probe = c.now() + (healthy ? h.captive_probe_every : h.captive_probe_every_when_failing);
}

awaitable<void> on_recheck(Controller& c, RecheckOutcome outcome) {
  Session& s = *c.session;
  s.recheck_in_flight = false;
  if (outcome.is<RecheckOutcome::Reachable>()) {
    s.next_recheck = std::min(s.next_recheck, c.now() + c.config.recheck_every);
    s.exit_failed_once = false;
  } else if (outcome.is<RecheckOutcome::SessionChanged>()) {
    QV_INFO(kLogTarget, "phone session changed; rebuilding");
    const bool quick = co_await lose_session(c, std::nullopt);
    arm_rebuild(c, quick, ipc::ErrorReason(ipc::ErrorCode::SessionChanged));
  } else if (outcome.is<RecheckOutcome::NoExit>()) {
    if (!s.exit_failed_once) {
      QV_INFO(kLogTarget, "exit check through the phone failed once; checking again");
      s.exit_failed_once = true;
      s.next_recheck = std::min(s.next_recheck, c.now() + c.config.recheck_after_exit_failure);
      sample_if_active(c, monitor::Item::Tunnel, false);
    } else {
      sample_if_active(c, monitor::Item::Tunnel, false);
      co_await release(c, ipc::ErrorReason(ipc::ErrorCode::NoExit));
    }
  } else {
    ipc::ErrorReason reason = std::get<RecheckOutcome::Failed>(std::move(outcome.kind)).reason;
    co_await release(c, std::move(reason));
  }
}

void on_battery(Controller& c, std::optional<ipc::UsbDetails> details) {
  c.battery_details = std::move(details);
  if (!c.battery_details) return;
  auto report = battery::report_from_details(*c.battery_details);
  if (report && c.session->battery) c.session->battery->publish(std::move(*report));
}

}  // namespace

awaitable<void> handle_session_event(Controller& c, SessionEvent event, const SessionEventSender&) {
  if (auto* described = std::get_if<SessionEvent::Described>(&event.kind)) {
    handle_described(c, std::move(*described));
    co_return;
  }
  // Events of an older session, or of none, are dropped unread.
  if (!c.session || event.session() != c.session_counter) co_return;

  if (event.is<SessionEvent::TaskEnded>()) {
    QV_INFO(kLogTarget, "phone session ended; rebuilding");
    const bool quick = co_await lose_session(c, std::nullopt);
    // With auto-connect off the wish ends with the session the phone ended.
    if (c.settings.stored.auto_connect) {
      arm_rebuild(c, quick, ipc::ErrorReason(ipc::ErrorCode::SessionChanged));
    } else {
      c.connect_requested = false;
    }
  } else if (event.is<SessionEvent::PhoneDnsChanged>()) {
    QV_INFO(kLogTarget, "phone DNS setting changed; rebuilding");
    const bool after_dns_switch = c.session->start.after_dns_switch;
    const bool quick = co_await lose_session(c, std::nullopt);
    // The user switched it on the phone: the new session, which picks up the new setting, comes at once
    // and nothing counts as failed, nor is forgiven. A switch again within short_session of the start of
    // the session that the last switch started is no user's (an app whose hello and status disagree on the
    // setting makes one at once in every session): that session ended quickly, and backs off as other
    // quick ends do.
    if (after_dns_switch) {
      arm_rebuild(c, quick, ipc::ErrorReason(ipc::ErrorCode::SessionChanged));
    } else {
      c.arm_connect();
    }
    c.dns_switch_rebuild = c.wants_connection();
  } else if (auto* metrics = std::get_if<SessionEvent::Metrics>(&event.kind)) {
    if (metrics->metrics) on_metrics(c, *metrics->metrics);
  } else if (auto* probe = std::get_if<SessionEvent::ChannelProbe>(&event.kind)) {
    on_channel_probe(c, probe->ok);
  } else if (auto* recheck = std::get_if<SessionEvent::Recheck>(&event.kind)) {
    RecheckOutcome outcome = std::move(recheck->outcome);
    co_await on_recheck(c, std::move(outcome));
  } else if (auto* battery = std::get_if<SessionEvent::Battery>(&event.kind)) {
    on_battery(c, std::move(battery->details));
  } else if (auto* latency = std::get_if<SessionEvent::Latency>(&event.kind)) {
    on_latency(c, latency->rtt);
  } else if (auto* captive = std::get_if<SessionEvent::Captive>(&event.kind)) {
    on_captive(c, captive->ok);
  }
}

}  // namespace qv::controller
