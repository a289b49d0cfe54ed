/*
 * Runs the program as a Windows service. run_dispatcher hands the calling thread to the SCM, which
 * starts service_main. service_main sets up logging, a cancellation token and the power channel,
 * then registers control_handler with a process-lifetime HandlerContext. It reports StartPending,
 * Running, StopPending and Stopped around the run task. control_handler answers on the SCM's
 * behalf: Stop and Shutdown cancel the token, and suspend and resume are posted to the channel
 * without waiting, under the context's mutex. Teardown must release the context's sender, then
 * reset the runtime, and only then report Stopped.
 */
#include "qv-service/windows/scm.h"

#include <optional>

#include "qv-base/log.h"
#include "qv-base/logs.h"
#include "qv-service/host_error.h"
#include "qv-service/windows/service.h"

namespace qv::scm {

namespace {

// Posts without waiting; a full or closed channel drops the event with a warning.
void post(HandlerContext& ctx, power::PowerEvent event) {
  // The outcome is decided under the lock but logged after it, so formatting the warning never
  // holds up release_power or another post.
  bool posted = false;
  {
    std::lock_guard lock(ctx.mu);
    // An empty `power` (after release_power) counts as a failed send, just as a full or closed
    // channel does, so all three cases end in the same warning.
    posted = ctx.power && ctx.power->try_send(power::PowerEvent(event)) == async::SendStatus::Ok;
  }
  if (!posted) QV_WARN(kTarget, "power event dropped: {}", power::debug_text(event));
}

}  // namespace

void HandlerContext::release_power() {
  // Declared before the lock, so it is destroyed after the lock is released: the sender is dropped
  // outside the mutex, and `power` is left empty for later posts.
  std::optional<power::PowerSender> released;
  std::lock_guard lock(mu);
  released.swap(power);
}

std::string_view state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "Stopped";
    case SERVICE_START_PENDING:
      return "StartPending";
    case SERVICE_STOP_PENDING:
      return "StopPending";
    case SERVICE_RUNNING:
      return "Running";
    default:
      return "Unknown";
  }
}

// Only Running accepts controls; pending and stopped states accept none. The hint comes in seconds
// and goes out in milliseconds, so 10 becomes 10000. A failure is reported as a service-specific
// error with code 1.
SERVICE_STATUS status_record(DWORD state, bool failed, DWORD wait_hint_seconds) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? kRunningControls : 0;
  s.dwWin32ExitCode = failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  s.dwServiceSpecificExitCode = failed ? 1 : 0;
  s.dwCheckPoint = 0;
  s.dwWaitHint = wait_hint_seconds * 1000;
  return s;
}

void report_status(SERVICE_STATUS_HANDLE handle, DWORD state, bool failed, DWORD wait_hint_seconds) {
  SERVICE_STATUS s = status_record(state, failed, wait_hint_seconds);
  // A failed report is only logged; the caller goes on with its state change anyway.
  if (!SetServiceStatus(handle, &s)) {
    QV_WARN(kTarget, "can't report {} to the service control manager: {}", state_name(state), host::kWinapiError);
  }
}

// `context` is the pointer given at registration and is used without a null check; `event_data` is
// not read.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID, LPVOID context) {
  auto* ctx = static_cast<HandlerContext*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // A repeated Stop cancels an already cancelled token and still answers NO_ERROR.
      ctx->token.cancel();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
      switch (event_type) {
        case PBT_APMSUSPEND:
          post(*ctx, power::PowerEvent::suspend());
          return NO_ERROR;
        case PBT_APMRESUMEAUTOMATIC:
          post(*ctx, power::PowerEvent::resume());
          return NO_ERROR;
        // These are acknowledged but post nothing; only the automatic resume becomes a resume
        // event.
        case PBT_APMQUERYSUSPEND:
        case PBT_APMQUERYSUSPENDFAILED:
        case PBT_APMRESUMECRITICAL:
        case PBT_APMRESUMESUSPEND:
        case PBT_APMBATTERYLOW:
        case PBT_APMPOWERSTATUSCHANGE:
        case PBT_APMOEMEVENT:
          return NO_ERROR;
        default:
          return ERROR_CALL_NOT_IMPLEMENTED;
      }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

qv::expected<void, std::string> run_dispatcher() {
  // The table ends with a null entry. The const_cast only fits the entry's non-const name field.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return qv::unexpected(std::string(host::kWinapiError));
  return {};
}

void WINAPI service_main(DWORD, LPWSTR*) {
  const windows::data::DataFolders folders = windows::data::prepare(windows::data_folder());
  logs::LogGuard guard = windows::init_logging(folders, false);

  async::CancellationToken token;
  auto [power_tx, power_rx] = async::channel<power::PowerEvent>(power::kChannelCapacity);
  // Windows may call the handler up to the end of the process.
  static std::optional<HandlerContext> context;
  // emplace replaces any earlier context, so each service_main call starts with a fresh token and
  // sender.
  context.emplace(token, power_tx);
  SERVICE_STATUS_HANDLE status = RegisterServiceCtrlHandlerExW(kServiceName, control_handler, &*context);
  if (status == nullptr) {
    // Dropping the context releases its sender before the early return.
    context.reset();
    QV_ERROR(kTarget, "can't register the service control handler: {}", host::kWinapiError);
    return;
  }
  report_status(status, SERVICE_START_PENDING, false, kPendingWaitHint);

  auto runtime = windows::build_runtime();
  if (!runtime) {
    QV_ERROR(kTarget, "can't start the async runtime: {}", runtime.error());
    // A runtime that cannot be built ends the service as stopped and failed, without Running ever
    // being reported.
    report_status(status, SERVICE_STOPPED, true, 0);
    return;
  }
  report_status(status, SERVICE_RUNNING, false, 0);
  const auto result =
      (*runtime)->block_on(windows::run(token, std::move(power_tx), std::move(power_rx), windows::service_setup(folders)));
  // StopPending is reported as soon as the run task returns, before the teardown below.
  report_status(status, SERVICE_STOP_PENDING, false, kPendingWaitHint);
  if (!result) QV_ERROR(kTarget, "quorvanta-service stopped: {}", result.error().alternate());
  context->release_power();
  // Stopped is reported only after the runtime is gone, with `failed` set when the run task
  // returned an error.
  runtime->reset();
  report_status(status, SERVICE_STOPPED, !result.has_value(), 0);
}

}  // namespace qv::scm
