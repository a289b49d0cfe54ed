// The connect sequence: choose the phone, greet its app, open the session watch, start the two local SOCKS
// relays, prove the exit, settle DNS, have the backend create and start the tunnel on the blocking pool,
// start the session tasks, and keep the result as the controller's session. A failure undoes what the
// attempt had started and schedules the next attempt after the back-off.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"
#include "qv-link/usb_speed.h"
#include "qv-phone/phone_hello.h"
#include "qv-phone/phone_streams.h"

namespace qv::controller {

namespace {

using Failed = qv::unexpected<CoreError>;

CoreError tunnel_error(std::string text) { return CoreError(CoreError::Tunnel{std::move(text)}); }

// `BackendFactory::create` on the blocking pool; the job holds the factory and the configuration.
awaitable<qv::expected<std::unique_ptr<TunnelBackend>, CoreError>> create_backend(
    std::shared_ptr<BackendFactory> factory, TunnelConfig config) {
  auto create = [factory = std::move(factory), config = std::move(config)] { return factory->create(config); };
  auto job = co_await async::spawn_blocking(std::move(create));
  if (!job) co_return Failed(tunnel_error(job.error().text()));
  if (!*job) co_return Failed(tunnel_error(std::move(*job).error()));
  co_return std::move(**job);
}

// What the start job hands back: the backend and the start's result.
struct Started {
  std::unique_ptr<TunnelBackend> backend;
  qv::expected<void, std::string> result;
};

// `TunnelBackend::start` on the blocking pool. A job that ends without a result takes the backend with it.
awaitable<qv::expected<Started, async::JoinError>> start_backend(std::unique_ptr<TunnelBackend> backend,
                                                                 DnsServers dns) {
  auto start = [backend = std::move(backend), dns = std::move(dns)]() mutable {
    auto result = backend->start(dns);
    return Started{std::move(backend), std::move(result)};
  };
  co_return co_await async::spawn_blocking(std::move(start));
}

awaitable<qv::expected<resolver::ResolverHandle, CoreError>> start_resolver(const Controller& c,
                                                                            const phone::PhoneTarget& target) {
  resolver::ResolverConfig config = resolver::phone_config(target, c.config.dns_listen, c.config.dns_timeout);
  co_return co_await resolver::start(std::move(config));
}

}  // namespace

std::vector<asio::ip::address> fallback_dns_servers() {
  return {asio::ip::make_address("2606:4700:4700::1111"), asio::ip::make_address("2001:4860:4860::8888"),
          asio::ip::make_address("1.1.1.1"), asio::ip::make_address("8.8.8.8")};
}

awaitable<qv::expected<Session, CoreError>> attempt(Controller& c, phone::PhoneTarget target,
                                                    const SessionEventSender& events) {
  auto hello = co_await phone::fetch_hello(target);
  if (!hello) co_return Failed(std::move(hello).error());
  if (auto compatible = phone::check_phone_compatibility(*hello); !compatible) {
    co_return Failed(CoreError(std::move(compatible).error()));
  }
  if (!phone::has_capability(*hello, phone::kCapUdpOverUsb)) co_return Failed(CoreError(CoreError::PhoneTooOld{}));
  const std::uint64_t number = ++c.session_counter;

  // What the attempt starts is held in locals declared in the reverse of the undo order: a failing step
  // returns, and the resolver, the probe relay, the tunnel relay and the watch task go in that order. A
  // created backend is stopped explicitly before returning.
  SessionTasks tasks;
  if (phone::has_capability(*hello, phone::kCapSessionWatch)) {
    std::optional<std::uint64_t> speed;
    if (c.config.usb_sysfs_root) speed = usb_speed::lookup(*c.config.usb_sysfs_root, target.serial);
    std::string session_id = hello->sessionID;
    std::optional<std::string> computer_name = c.config.computer_name;
    auto watch = co_await phone::open_session_watch(target, std::move(session_id), std::move(computer_name), speed);
    if (!watch) co_return Failed(std::move(watch).error());
    spawn_session_task(tasks, c.executor, report_when_done(phone::wait_closed(std::move(*watch)), events, number));
  }

  auto relay = co_await forwarder::start(target);
  if (!relay) co_return Failed(std::move(relay).error());
  auto probe_relay = co_await forwarder::start(target);
  if (!probe_relay) co_return Failed(std::move(probe_relay).error());

  // The check bounds itself; its object is kept until the run has ended.
  const std::shared_ptr<const exit_check::ExitCheck> exit_check = c.config.exit_check;
  if (!co_await exit_check->start(probe_relay->port())) co_return Failed(CoreError(CoreError::NoExit{}));

  // DNS: the phone's resolver when the app forwards DNS, started now or, when it must listen on the
  // adapter's own address, between create and start; otherwise the public servers.
  const bool dns_switch = phone_api::dns_enabled(*hello);
  const bool phone_forwards = dns_switch && phone::has_capability(*hello, phone::kCapDnsForward);
  const bool on_adapter = phone_forwards && c.config.backend_factory->resolver_on_adapter();
  std::optional<resolver::ResolverHandle> resolver;
  TunnelConfig config;
  if (!phone_forwards) {
    config.dns.value = DnsServers::Public{fallback_dns_servers()};
  } else if (on_adapter) {
    config.dns.value = DnsServers::Phone{c.config.dns_listen};
  } else {
    auto started = co_await start_resolver(c, target);
    if (!started) co_return Failed(std::move(started).error());
    resolver.emplace(std::move(*started));
    config.dns.value = DnsServers::Phone{resolver->local_addr};
  }
  config.socks_port = relay->port();
  config.tunnel_flag = c.config.tunnel_flag;
  config.strict_dns = c.settings.stored.strict_dns;
  const DnsServers kept_dns = config.dns;

  auto created = co_await create_backend(c.config.backend_factory, std::move(config));
  if (!created) co_return Failed(std::move(created).error());
  std::unique_ptr<TunnelBackend> backend = std::move(*created);

  if (on_adapter) {
    auto started = co_await start_resolver(c, target);
    if (!started) {
      co_await stop_tunnel(std::move(backend));
      co_return Failed(std::move(started).error());
    }
    resolver.emplace(std::move(*started));
  }

  DnsServers start_dns = resolver ? DnsServers{DnsServers::Phone{resolver->local_addr}} : kept_dns;
  auto start = co_await start_backend(std::move(backend), std::move(start_dns));
  if (!start) co_return Failed(tunnel_error(start.error().text()));
  backend = std::move(start->backend);
  if (!start->result) {
    co_await stop_tunnel(std::move(backend));
    co_return Failed(tunnel_error(std::move(start->result).error()));
  }

  Session session;
  if (!backend->dns_managed()) {
    session.dns_mode = ipc::DnsMode::Unmanaged;
  } else {
    session.dns_mode = resolver ? ipc::DnsMode::Phone : ipc::DnsMode::Public;
  }
  session.strict_dns = backend->strict_dns_status();

  auto [details_tx, details_rx] = async::channel<battery::DetailsMessage>(battery::kDetailsCapacity);
  spawn_session_task(tasks, c.executor, battery::details_task(target, std::move(details_tx)));
  spawn_session_task(tasks, c.executor, relay_battery(std::move(details_rx), events, number));
  session.battery.emplace(battery::start_reporter(c.executor, target));
  spawn_session_task(tasks, c.executor, phone::relay_metrics(target, events, number));
  // Without DNS forwarding the app's switch decides nothing, so its status stream is not opened.
  if (phone::has_capability(*hello, phone::kCapDnsForward)) {
    spawn_session_task(tasks, c.executor, phone::relay_sharing_status(target, events, number, dns_switch));
  }
  phone_api::clear_metrics_sample(c.metrics);
  c.battery_details.reset();

  session.next_channel_probe = c.now() + c.config.channel_probe_every;
  session.next_recheck = c.now() + c.config.recheck_every;
  session.next_latency_probe = c.now() + c.config.health.latency_probe_every;
  session.next_captive_probe = c.now();
  session.serial = target.serial;
  session.device_id = target.device_id;
  session.hello = std::move(*hello);
  session.resolver = std::move(resolver);
  session.probe_relay = std::move(*probe_relay);
  session.relay = std::move(*relay);
  session.backend = std::move(backend);
  session.tasks = std::move(tasks);
  co_return session;
}

awaitable<void> connect(Controller& c, const SessionEventSender& events) {
  // The settings decide the phone and strict DNS; a file that could not be read may say otherwise now.
  co_await read_settings_again(c);
  if (!c.wants_connection()) co_return;
  const PhoneSelection selection = select_phone(c.devices, c.settings.stored.chosen_serial);
  if (selection.kind != Selection::Found) {
    // No failure: a device event or a command schedules the next attempt.
    c.next_connect_attempt.reset();
    co_return;
  }
  c.connecting = true;
  publish_status(c);
  phone::PhoneTarget target(selection.device->serial, selection.device->device_id, c.config.usbmuxd);
  auto session = co_await attempt(c, std::move(target), events);
  c.connecting = false;

  if (!session) {
    QV_WARN(kLogTarget, "connect failed: {}", session.error().text());
    c.last_error = error::to_reason(session.error());
    c.count_failure();
    co_return;
  }

  keep_session(c, std::move(*session));
}

void keep_session(Controller& c, Session session) {
  const WallTime now = c.wall_now();
  c.health.session_started(session.hello.sessionID, now);
  if (session.dns_mode == ipc::DnsMode::Unmanaged) {
    ipc::HealthEvent e;
    e.t = now;
    e.kind = ipc::EventKind::DnsNotAuthorized;
    c.health.record(e);
  }
  if (std::holds_alternative<ipc::StrictDnsState::Off>(session.strict_dns.value)) {
    ipc::HealthEvent e;
    e.t = now;
    e.kind = ipc::EventKind::StrictDnsUnavailable;
    c.health.record(e);
  }
  const settings::LastVersions seen =
      c.health.phone_version_seen(c.settings.stored.last_versions, session.hello.version, now);
  settings::update(c.settings, settings::change::LastVersionsSeen{seen});
  session.start = SessionStart{c.now(), c.failures, std::exchange(c.dns_switch_rebuild, false)};
  c.session = std::move(session);
  c.failures = 0;
  c.last_error.reset();
  c.next_connect_attempt.reset();
}

}  // namespace qv::controller
