// Service mode: the Service Control Manager's dispatcher, the service main, the control handler and the
// status reports.
#pragma once

#include <windows.h>

#include <mutex>
#include <optional>
#include <string_view>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-service/power.h"

namespace qv::scm {

inline constexpr std::string_view kTarget = "quorvanta_service::windows::scm";
inline constexpr wchar_t kServiceName[] = L"Quorvanta";
inline constexpr DWORD kPendingWaitHint = 10;  // seconds
inline constexpr DWORD kRunningControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;

// What the control handler is given on every call; lives until the process ends.
struct HandlerContext {
  HandlerContext(async::CancellationToken t, power::PowerSender p) : token(std::move(t)), power(std::move(p)) {}
  async::CancellationToken token;
  std::mutex mu;  // held only for one post
  std::optional<power::PowerSender> power;
  // Lets go of the power channel before the runtime is dropped (a waiting receiver would otherwise keep
  // the runtime from shutting down); later events are dropped with the usual warning.
  void release_power();
};

// Hands the calling thread to the SCM until the service has stopped; "IO error in winapi call" on failure.
qv::expected<void, std::string> run_dispatcher();

void WINAPI service_main(DWORD argc, LPWSTR* argv);

// The HandlerEx: Stop and Shutdown cancel the token, suspend and resume notifications become power
// events; never blocks.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// The status record of one report.
SERVICE_STATUS status_record(DWORD state, bool failed, DWORD wait_hint_seconds);
void report_status(SERVICE_STATUS_HANDLE handle, DWORD state, bool failed, DWORD wait_hint_seconds);

// "Stopped", "StartPending", "StopPending", "Running".
std::string_view state_name(DWORD state);

}  // namespace qv::scm
