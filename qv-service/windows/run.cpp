/*
 * Runs the service body. It builds the controller configuration and server context from a
 * RunSetup, claims the control pipe, starts the controller and the power tasks, serves clients
 * until `shutdown` is cancelled, and then tears everything down in order. The pipe is claimed
 * before controller::start, so a held pipe name ends the run before the controller or any task
 * starts. Power events reach forward_power_events through power_rx, and each one becomes a
 * controller Power command. On stop, the standby watch is cancelled and joined, the controller is
 * shut down, and the remaining sessions are ended.
 */
#include <fmt/format.h>

#include "qv-base/log.h"
#include "qv-controller/controller.h"
#include "qv-service/windows/accept.h"
#include "qv-service/windows/service.h"

namespace qv::windows {

namespace {

// Reports only whether the controller answered the command without an error; the error itself is
// dropped.
async::awaitable<bool> send_power_command(controller::ControllerHandle handle, bool suspend) {
  auto done = co_await controller::controller_request(handle.commands,
                                                      controller::Command(controller::Command::Power{suspend}));
  co_return done.has_value();
}

// Absent when the setup supplies no computer_name function.
std::optional<std::string> name_of(const RunSetup& setup, COMPUTER_NAME_FORMAT format) {
  return setup.computer_name ? setup.computer_name(format) : std::nullopt;
}

}  // namespace

async::awaitable<qv::expected<void, host::HostError>> run(async::CancellationToken shutdown,
                                                          power::PowerSender power_tx, power::PowerReceiver power_rx,
                                                          RunSetup setup) {
  if (setup.clean_up_leftovers) {
    // A failed cleanup is only logged, and start-up continues.
    if (auto cleared = setup.clean_up_leftovers(); !cleared) {
      QV_WARN(kTarget, "clearing leftovers from a previous run: {}", cleared.error());
    }
  }
  const std::filesystem::path data = setup.data_folder;
  controller::ControllerConfig config(mux::Endpoint(asio::ip::make_address(kUsbmuxdHost), kUsbmuxdPort),
                                      setup.backend_factory);
  config.dns_listen = mux::Endpoint(asio::ip::make_address(kResolverHost), kResolverPort);
  config.dns_timeout = kDnsTimeout;
  config.tunnel_flag = false;
  config.usb_sysfs_root = std::nullopt;
  // Only with settings_file is settings.json in the data folder used. Likewise, only with history
  // is a health directory set, so a refused folder is not written into.
  if (setup.settings_file)
    config.settings = controller::SettingsSource{controller::SettingsSource::File{data / "settings.json"}};
  if (setup.history) config.health_dir = data / "health";
  config.computer_name = name_of(setup, ComputerNamePhysicalDnsHostname);
  // Without a setup exit check, the configuration keeps its own.
  if (setup.exit_check) config.exit_check = setup.exit_check;

  auto context = std::make_shared<server::ServerContext>();
  context->log_source = data / "logs";
  context->logs_refused = setup.logs_refused;
  context->health_dir = config.health_dir;
  context->time_zone = config.time_zone;
  context->dns_host_name = config.computer_name;
  context->netbios_name = name_of(setup, ComputerNameNetBIOS);

  const auto executor = async::io_executor(co_await asio::this_coro::executor);
  auto listener = pipe::create_first_instance(executor, setup.pipe_name);
  if (!listener) co_return qv::unexpected(cant_serve(setup.pipe_name, listener.error()));

  controller::ControllerHandle handle = controller::start(std::move(config), executor);
  auto services = std::make_shared<server::Services>();
  services->doctor = setup.doctor;
  services->context = context;
  services->diagnostics = setup.diagnostics;

  async::spawn(executor,
               power::forward_power_events([handle](bool suspend) { return send_power_command(handle, suspend); },
                                           std::move(power_rx)));
  // A child of `shutdown`, so the watch ends on a service stop, and it can also be cancelled on
  // its own after the accept loop.
  async::CancellationToken standby_stop = shutdown.child_token();
  auto standby = async::spawn(executor, power::watch_modern_standby(std::move(power_tx), standby_stop, setup.standby));
  QV_INFO(kTarget, "quorvanta-service ready on {}", setup.pipe_name);

  server::SessionGroup sessions;
  co_await server::accept_loop(*listener, shutdown, handle, services, sessions, setup.client_limits);
  // Closes the waiting instance once the loop returns, so no new client can connect during
  // teardown.
  listener->instance.reset();

  QV_INFO(kTarget, "quorvanta-service stopping");
  standby_stop.cancel();
  const auto watch_end = co_await standby.join();
  if (!watch_end) QV_WARN(kTarget, "the Modern Standby watch ended abnormally: {}", watch_end.error().text());
  co_await controller::shutdown(handle.commands);
  // The clients still connected are let go once the tunnel is down, whatever their sessions wait for: a
  // read or write left pending on a pipe would hold up the runtime's teardown.
  if (const std::size_t left = co_await sessions.end(setup.sessions_end); left > 0) {
    QV_WARN(kTarget, "{} control pipe sessions did not end at the stop", left);
  }
  co_return qv::expected<void, host::HostError>();
}

}  // namespace qv::windows
