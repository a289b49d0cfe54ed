/*
 * Supplies what both modes share around the run task: the data and program folders, logging, and a
 * runtime with one worker per processor. It also builds the RunSetup of real pieces that is passed
 * to run. Console mode builds the same setup and runs it under block_on. A detached watcher shares
 * the run's token and cancels it on the first Ctrl+C. Each diagnostics request copies the server
 * context's facts into a fresh Context and hands it to handle_request with a controller snapshot
 * call and the shared doctor run.
 */
#include "qv-service/windows/service.h"

#include <csignal>
#include <thread>
#include <vector>

#include "qv-base/data_files.h"
#include "qv-base/log.h"
#include "qv-base/logs.h"
#include "qv-controller/controller.h"
#include "qv-diag/diagnostics.h"
#include "qv-diag/doctor.h"
#include "qv-diag/windows/doctor.h"
#include "qv-diag/windows/host.h"
#include "qv-service/windows/standby.h"
#include "qv-service/windows/system.h"
#include "qv-tunnel/windows/backend.h"
#include "qv-tunnel/windows/leftovers.h"

namespace qv::windows {

namespace fs = std::filesystem;

namespace {

// Doctor runs against this computer: wintun.dll is looked for beside the program, usbmuxd on its
// loopback port. Clients that ask together share one run (doctor::SharedRuns), so no number of them
// crowds the runtime or its blocking pool.
class SystemDoctor final : public server::DoctorFn {
 public:
  // The folder and platform are captured once at construction. Every run checks that folder and
  // the usbmuxd endpoint built from kUsbmuxdHost and kUsbmuxdPort.
  explicit SystemDoctor(fs::path program_folder)
      : runs_([folder = std::move(program_folder), platform = doctor::windows::system_platform()] {
          return doctor::run(folder, mux::Endpoint(asio::ip::make_address(kUsbmuxdHost), kUsbmuxdPort), platform);
        }) {}

  async::awaitable<std::vector<ipc::Check>> call() const override { return runs_.call(); }

 private:
  doctor::SharedRuns runs_;
};

async::awaitable<ipc::Response> system_diagnostics(ipc::Request::Diagnostics request,
                                                   controller::ControllerHandle handle,
                                                   std::shared_ptr<const server::DoctorFn> doctor,
                                                   std::shared_ptr<const server::ServerContext> context,
                                                   std::optional<std::string> sid, async::TurnOwner turn) {
  // A new Context is made per request and filled from the shared server context, so requests do
  // not share one.
  auto facts = std::make_shared<diagnostics::Context>();
  facts->logs_dir = context->log_source;
  facts->logs_refused = context->logs_refused;
  facts->health_dir = context->health_dir;
  facts->time_zone = context->time_zone;
  facts->dns_host_name = context->dns_host_name;
  facts->netbios_name = context->netbios_name;
  facts->queries = system::windows::system_queries();
  // The controller handle and the doctor pointer are captured by value, so both calls stay valid
  // for as long as handle_request keeps them.
  diagnostics::SnapshotCall snapshot = [handle] { return controller::snapshot(handle); };
  diagnostics::DoctorCall run_doctor = [doctor] { return doctor->call(); };
  // Named before it is awaited, like the doctor's run.
  auto reply =
      diagnostics::handle_request(request.range, std::move(request.contact), std::move(snapshot), std::move(run_doctor),
                                  std::move(facts), std::move(sid), {}, std::move(turn));
  co_return co_await std::move(reply);
}

}  // namespace

fs::path data_folder() {
  // When the known-folder lookup gives nothing, the fixed C:\ProgramData is used.
  fs::path base = system::known_folder_path().value_or(fs::path(L"C:\\ProgramData"));
  return base / L"Quorvanta";
}

fs::path exe_dir() {
  // Starts at MAX_PATH and doubles while the name is cut off: 260, 520, and so on up to 16640,
  // then 33280. A cut-off at 33280, which is at least 32768, gives up with an empty path.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A return of 0 is failure. A return equal to the buffer size means the name was truncated, so
    // the loop grows the buffer and retries.
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
  const fs::path exe(buf);
  // A path with no parent, or a root that is its own parent, yields an empty path rather than a
  // folder.
  if (!exe.has_parent_path() || exe.parent_path() == exe) return {};
  return exe.parent_path();
}

logs::LogGuard init_logging(const data::DataFolders& folders, bool console) {
  logs::Config config;
  config.refused = folders.logs_refused;
  // logs::init may fill this with the reason nothing is logged. data::report receives it, with its
  // third argument true only in service mode.
  std::optional<std::string> not_logging;
  config.not_logging = &not_logging;
  logs::LogGuard guard = logs::init(folders.root / "logs", console, config);
  data::report(folders, not_logging, !console);
  return guard;
}

qv::expected<std::unique_ptr<async::Runtime>, std::string> build_runtime() {
  try {
    async::Runtime::Options options;
    // hardware_concurrency may return 0, so at least one worker is requested.
    options.workers = std::max(1u, std::thread::hardware_concurrency());
    return std::make_unique<async::Runtime>(options);
  } catch (const std::exception& e) {
    return qv::unexpected(std::string(e.what()));
  }
}

RunSetup service_setup(const data::DataFolders& folders) {
  RunSetup setup;
  setup.data_folder = folders.root;
  // Each refusal recorded by data::prepare switches off the matching feature.
  setup.settings_file = !folders.refused;
  setup.history = !folders.health_refused;
  setup.logs_refused = folders.logs_refused;
  setup.backend_factory = backend::make_factory();
  // The cleaner's error is reduced to its text to fit the setup's string error.
  setup.clean_up_leftovers = []() -> qv::expected<void, std::string> {
    if (auto cleared = leftovers::clean_up(); !cleared) return qv::unexpected(cleared.error().text());
    return {};
  };
  // exe_dir may return an empty path; it is passed to the doctor unchanged.
  setup.doctor = std::make_shared<SystemDoctor>(exe_dir());
  setup.diagnostics = system_diagnostics;
  setup.standby = power::standby::system_subscribe();
  setup.computer_name = system::computer_name;
  setup.exit_check = service_exit_check();
  return setup;
}

host::HostError cant_serve(std::string_view pipe_name, const pipe::PipeError& error) {
  return host::HostError{fmt::format("can't serve {}", pipe_name), {error.text}};
}

async::awaitable<void> wait_for_ctrl_c(async::CancellationToken token) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  std::error_code ec;
  signals.add(SIGINT, ec);
  // If SIGINT cannot be added, the task ends without ever cancelling the token.
  if (ec) co_return;
  // as_tuple delivers a failed wait as a value instead of an exception, and such a wait also
  // returns without cancelling.
  auto [error, number] = co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)number;
  if (error) co_return;
  token.cancel();
}

async::awaitable<qv::expected<void, host::HostError>> console_session(RunSetup setup) {
  async::CancellationToken token;
  // The watcher is spawned without being awaited and shares the token with run, so the first
  // Ctrl+C ends the run task.
  async::spawn(co_await asio::this_coro::executor, wait_for_ctrl_c(token));
  auto [power_tx, power_rx] = async::channel<power::PowerEvent>(power::kChannelCapacity);
  auto result = co_await run(token, std::move(power_tx), std::move(power_rx), std::move(setup));
  // The failure is logged here as well as returned, with the same alternate text that service mode
  // logs.
  if (!result) QV_ERROR(kTarget, "quorvanta-service stopped: {}", result.error().alternate());
  co_return result;
}

qv::expected<void, host::HostError> run_console() {
  const data::DataFolders folders = data::prepare(data_folder());
  logs::LogGuard guard = init_logging(folders, true);
  // Without the privilege the console run still goes ahead, with only this warning.
  if (!system::enable_restore_privilege()) {
    QV_WARN(kTarget, "SeRestorePrivilege unavailable: run --console as an administrator");
  }
  auto runtime = build_runtime();
  if (!runtime) return qv::unexpected(host::HostError{runtime.error(), {}});
  // block_on holds this thread until the session, and with it the run task, has finished.
  auto result = (*runtime)->block_on(console_session(service_setup(folders)));
  // The runtime is torn down before the result is returned, while the log guard is still alive.
  runtime->reset();
  return result;
}

}  // namespace qv::windows
