// The "diagnostics" request: the doctor's checks, the status, the connection history and the service log
// of the last day or week gathered into one redacted, size-limited bundle, whose JSON text is the reply.
// One bundle is built at a time in the whole process.
//
// The service's client session calls `handle_request` after it has refused read-only clients; what it
// needs of the service (the controller's status, doctor runs, the folders and the computer's names)
// comes in as the values below.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/time.h"
#include "qv-base/time_zone.h"
#include "qv-controller/history.h"
#include "qv-diag/bundle.h"
#include "qv-diag/fifo_semaphore.h"
#include "qv-diag/redact.h"
#include "qv-diag/system_facts.h"
#include "qv-ipc/error_reason.h"
#include "qv-ipc/health.h"
#include "qv-ipc/request.h"
#include "qv-ipc/response.h"
#include "qv-ipc/status.h"

namespace qv::diagnostics {

inline constexpr std::string_view kLogTarget = "quorvanta_service::diagnostics";
inline constexpr std::chrono::seconds kDayWindow{86'400};
inline constexpr std::chrono::seconds kWeekWindow{604'800};
inline constexpr std::size_t kMaxLogLines = 2000;
// Log files that could not be read named in the Log text, each with why; more are only counted, so that
// the text keeps within the bundle's limit for one value.
inline constexpr std::size_t kMaxSkippedNamed = 4;
// The newest history events taken into the timeline; older ones of the window are left out (and the
// "History" entry says so), so that neither a request's time nor its memory grows with the history.
inline constexpr std::size_t kMaxEvents = 2000;
inline constexpr std::string_view kPlatform = "windows";
inline constexpr std::string_view kErrorDetail = "diagnostics";

// The read-only facts of the service that a request reads (its server context).
struct Context {
  std::filesystem::path logs_dir;                   // the service's log files
  std::optional<std::string> logs_refused;          // why they are not read: the Log says so
  std::optional<std::filesystem::path> health_dir;  // the connection history's day files
  time::TimeZone time_zone;                         // in which the day files are named
  std::optional<std::string> dns_host_name;
  std::optional<std::string> netbios_name;
  system::Queries queries;             // registry, environment, account names
  const time::Clock* clock = nullptr;  // the real clock when null
  std::size_t max_events = kMaxEvents;
};

// Starts a doctor run (the service's DoctorFn) and a copy of the latest status (controller::snapshot).
using DoctorCall = std::function<async::awaitable<std::vector<ipc::Check>>()>;
using SnapshotCall = std::function<ipc::StatusSnapshot()>;

// The bundle job: finalize and to_json unless a test stands in.
using BundleJob =
    std::function<std::string(const bundle::Bundle&, const redact::RedactionNames&, const std::optional<std::string>&)>;

// The process-wide one-permit semaphore that lets one bundle be built at a time, shared out in turns by
// the requests' owners. It is held until the request has ended and so has any step of it still running
// on the blocking pool, so that bundles never take more than one of that pool's threads.
FifoSemaphore& diagnostics_semaphore();

// The reply to one request: Response::Diagnostics with the bundle's JSON text, or the error internal
// "diagnostics". Never fails otherwise. The request waits in `turn` (its client's user and process) for
// the bundle's permit, so that one client's many requests keep another's behind no more than about one
// of them; its reads and its bundle then go to the blocking pool.
async::awaitable<ipc::Response> handle_request(ipc::HistoryRange range, std::optional<ipc::Contact> contact,
                                               SnapshotCall snapshot, DoctorCall doctor,
                                               std::shared_ptr<const Context> context,
                                               std::optional<std::string> client_sid, BundleJob job = {},
                                               async::TurnOwner turn = {});

// The window's start: `to` less a day or a week, or `to` itself when that is not representable.
time::WallTime window_start(time::WallTime to, ipc::HistoryRange range);

// The computer's names, each mapped to "computer", and the user name.
std::pair<redact::RedactionNames, std::optional<std::string>> redaction_names(
    const std::optional<std::string>& dns_host_name, const std::optional<std::string>& netbios_name,
    const std::optional<std::string>& account_name);

// The newest `max_events` events of the window (and whether older ones were left out), or why the
// history folder cannot be read; a folder that does not exist holds no events. Blocking; ends early once
// `stop` answers true.
qv::expected<history::RecentEvents, std::string> read_history(const std::filesystem::path& dir,
                                                              const time::TimeZone& tz, time::WallTime from,
                                                              time::WallTime to, std::size_t max_events,
                                                              const std::function<bool()>& stop = {});

// The log's lines and its "Log" text: "ok, 3 lines", "ok, no lines" or "unavailable: {reason}"; a file that
// could not be read adds "; skipped {file name}: {why}" (the first kMaxSkippedNamed of them, then
// "; {n} more files skipped").
struct LogOutcome {
  std::vector<logs::LogLine> lines;
  std::string text;
};
LogOutcome log_outcome(const qv::expected<qv::expected<logs::RecentLines, std::string>, async::JoinError>& read);

// Log "building diagnostics: {}" at ERROR and give the reason internal "diagnostics".
ipc::ErrorReason report_lock_error(std::string_view text);
ipc::ErrorReason report_build_error(const async::JoinError& error);

}  // namespace qv::diagnostics
