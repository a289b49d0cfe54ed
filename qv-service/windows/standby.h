// The Modern Standby subscription on Windows: EvtSubscribe to the System log's Kernel-Power records 506
// and 507, delivered on the event log's thread pool. The event-log functions are reached through a table
// (bound to wevtapi.dll at run time) so tests can bind their own.
#pragma once

#include <windows.h>
#include <winevt.h>

#include <memory>
#include <optional>
#include <string>

#include "qv-base/expected.h"
#include "qv-service/standby.h"

namespace qv::power::standby {

inline constexpr wchar_t kChannel[] = L"System";
inline constexpr wchar_t kQuery[] =
    L"*[System[Provider[@Name='Microsoft-Windows-Kernel-Power'] and (EventID=506 or EventID=507)]]";

struct EventLogApi {
  EVT_HANDLE(WINAPI* subscribe)
  (EVT_HANDLE session, HANDLE signal, LPCWSTR channel, LPCWSTR query, EVT_HANDLE bookmark, PVOID context,
   EVT_SUBSCRIBE_CALLBACK callback, DWORD flags) = nullptr;
  BOOL(WINAPI* render)
  (EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD buffer_size, PVOID buffer, PDWORD used,
   PDWORD property_count) = nullptr;
  BOOL(WINAPI* close)(EVT_HANDLE object) = nullptr;
};

// The table bound to wevtapi.dll; null when the library or one of its functions is missing.
const EventLogApi* system_event_log();

// What Windows gets as the callback's context: kept for the rest of the process once Windows holds it.
struct CallbackContext {
  std::shared_ptr<StandbyContext> context;
  const EventLogApi* api;
};

// The rendered XML of a record (trailing NULs removed), or nothing when it cannot be rendered.
std::optional<std::string> render_record(const EventLogApi& api, EVT_HANDLE event);

// The subscription callback; always returns ERROR_SUCCESS.
DWORD WINAPI on_record(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID context, EVT_HANDLE event);

// A subscription whose records go to `sender`, or the text of EvtSubscribe's error.
qv::expected<std::unique_ptr<StandbySubscription>, std::string> subscribe(const EventLogApi* api, PowerSender sender);

// The watch's subscribe function over the system's event log.
StandbySubscribe system_subscribe();

}  // namespace qv::power::standby
