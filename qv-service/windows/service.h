// The service's two modes around the run task: the data and program folders, the runtime, console mode
// with its Ctrl+C task, and the run task itself (start-up, serving, the stop in order).
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-base/logs.h"
#include "qv-controller/tunnel_backend.h"
#include "qv-phone/exit_check.h"
#include "qv-service/host_error.h"
#include "qv-service/power.h"
#include "qv-service/session.h"
#include "qv-service/session_group.h"
#include "qv-service/standby.h"
#include "qv-service/windows/data_folder.h"
#include "qv-service/windows/pipe.h"

namespace qv::windows {

inline constexpr std::string_view kTarget = "quorvanta_service::windows";
inline constexpr std::string_view kUsbmuxdHost = "127.0.0.1";
inline constexpr std::uint16_t kUsbmuxdPort = 27015;
inline constexpr std::string_view kResolverHost = "198.18.0.1";
inline constexpr std::uint16_t kResolverPort = 53;
inline constexpr auto kDnsTimeout = std::chrono::milliseconds(2800);

// The ProgramData folder (or "C:\ProgramData") joined with "Quorvanta". Not created here.
std::filesystem::path data_folder();
// The running program's folder; empty when its path cannot be read.
std::filesystem::path exe_dir();

// A multi-threaded runtime with one worker per processor, or the text of why it could not be built.
qv::expected<std::unique_ptr<async::Runtime>, std::string> build_runtime();

// What the run task is built from: the real pieces in the service, stand-ins in tests.
struct RunSetup {
  std::filesystem::path data_folder;
  // What start-up refused of the data folder (data::prepare) is not used: settings stay in memory, no
  // history is kept, and the diagnostics say why there is no log.
  bool settings_file = true;
  bool history = true;
  std::optional<std::string> logs_refused;
  std::string pipe_name = std::string(pipe::kPipeName);
  std::shared_ptr<controller::BackendFactory> backend_factory;
  std::function<qv::expected<void, std::string>()> clean_up_leftovers;
  std::shared_ptr<const server::DoctorFn> doctor;
  server::DiagnosticsFn diagnostics;
  power::StandbySubscribe standby;
  std::function<std::optional<std::string>(COMPUTER_NAME_FORMAT)> computer_name;
  std::shared_ptr<const exit_check::ExitCheck> exit_check;  // none: the controller's own
  server::ClientLimits client_limits;
  // How long the stop waits for the sessions it ends.
  std::chrono::steady_clock::duration sessions_end = server::kSessionsEnd;
};

// The exit check the service runs: the controller's trace endpoint, verified against the built-in web
// roots only. Defined in a file of its own, beside the tunnel backend's factory, which the test link of
// the service program under Wine replaces (testing/wine-service).
std::shared_ptr<const exit_check::ExitCheck> service_exit_check();

// The service's own setup for the data folder as start-up found it.
RunSetup service_setup(const data::DataFolders& folders);

// The logging of service and console mode for the data folder: its `logs` folder, or standard error
// alone when that was refused or the log file could not be opened; in service mode, which has no standard
// error, a refused folder, and log files that could not be opened, are also told to the event log.
logs::LogGuard init_logging(const data::DataFolders& folders, bool console);

// "can't serve {pipe}" with the pipe's error as its cause.
host::HostError cant_serve(std::string_view pipe_name, const pipe::PipeError& error);

// The run task: serves until `shutdown` is cancelled, then stops the pipe, the Modern Standby watch, the
// controller and the sessions of the clients still connected, in that order. Fails only when the first
// pipe instance cannot be made.
async::awaitable<qv::expected<void, host::HostError>> run(async::CancellationToken shutdown,
                                                          power::PowerSender power_tx, power::PowerReceiver power_rx,
                                                          RunSetup setup);

// Console mode: logging to the files and the console, the run task until Ctrl+C.
qv::expected<void, host::HostError> run_console();
async::awaitable<qv::expected<void, host::HostError>> console_session(RunSetup setup);
// Cancels `token` at the first Ctrl+C; ends at once when the signal cannot be listened for.
async::awaitable<void> wait_for_ctrl_c(async::CancellationToken token);

}  // namespace qv::windows
