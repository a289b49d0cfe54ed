#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"
#include "qv-phone/phone_hello.h"

namespace qv::controller {

void drain_backend_notices(Controller& c) {
  if (!c.session || !c.session->backend) return;
  for (const Notice notice : c.session->backend->take_notices()) {
    ipc::HealthEvent e;
    e.t = c.wall_now();
    e.kind = notice == 0 ? ipc::EventKind::BypassUnavailable : ipc::EventKind::BypassUpdateFailed;
    c.health.record(e);
  }
}

awaitable<void> stop_tunnel(std::unique_ptr<TunnelBackend> backend) {
  // A named job, not a temporary inside the co_await (g++ 12 destroys such temporaries twice).
  auto stop = [backend = std::move(backend)]() mutable { return TunnelBackend::stop(std::move(backend)); };
  auto job = co_await async::spawn_blocking(std::move(stop));
  if (!job) {
    QV_ERROR(kLogTarget, "stopping tunnel: {}", job.error().text());
  } else if (!*job) {
    QV_ERROR(kLogTarget, "stopping tunnel: {}", job->error());
  }
}

awaitable<void> teardown(Controller& c, std::optional<std::string> reason) {
  drain_backend_notices(c);
  if (!c.session) co_return;
  Session session = std::move(*c.session);
  c.session.reset();
  c.health.session_ended(std::move(reason), c.wall_now());
  // The session's tasks still run while the backend stops.
  if (session.backend) co_await stop_tunnel(std::move(session.backend));
  {
    Session dropped = std::move(session);  // aborts the tasks, then releases the relays and the resolver
  }
  phone_api::clear_metrics_sample(c.metrics);
  c.battery_details.reset();
}

const std::array<std::string_view, ipc::kErrorCodeCount> ERROR_REASON_CAMEL_NAMES = {
    "noUsbService",     "phoneNotReady",      "phoneTooOld",       "sessionChanged", "noExit", "phoneGone",
    "resolverPortBusy", "chosenPhoneMissing", "forwardingStopped", "timeout",        "tunnel", "internal",
    "notInGroup",       "notAllowed",         "badRequest",        "shuttingDown",   "badDay",
};

Duration short_session(const ControllerConfig& config) {
  const Duration by_channel_probes = 2 * (config.channel_probe_every + kTickPeriod) + config.channel_probe_timeout;
  const Duration first_recheck = std::min(by_channel_probes, config.recheck_every) + kTickPeriod;
  return first_recheck + std::chrono::duration_cast<Duration>(phone::kHelloTimeout);
}

awaitable<bool> lose_session(Controller& c, std::optional<std::string> reason) {
  // Judged when the end comes, not once the tunnel has stopped. This soon after its start the session did
  // not succeed: the count that its connect reset still holds.
  std::optional<std::uint32_t> failures_before;
  if (c.session && c.now() - c.session->start.at < short_session(c.config))
    failures_before = c.session->start.failures_before;
  co_await teardown(c, std::move(reason));
  if (failures_before) c.failures = *failures_before;
  co_return failures_before.has_value();
}

void arm_rebuild(Controller& c, bool quick, ipc::ErrorReason reason) {
  if (!c.wants_connection() || c.session) return;
  if (!quick) {
    c.arm_connect();
    return;
  }
  c.last_error = std::move(reason);  // the status says why it waits
  c.count_failure();
}

awaitable<void> release(Controller& c, ipc::ErrorReason reason) {
  QV_WARN(kLogTarget, "health check failed: {}; releasing the session", ipc::error_reason_debug(reason));
  std::string detail = "released ";
  detail += ERROR_REASON_CAMEL_NAMES[reason.index()];
  co_await lose_session(c, std::move(detail));
  c.last_error = std::move(reason);
  c.count_failure();
}

}  // namespace qv::controller
