// The battery paths of a phone session:
//
// - The poller re-reads the phone's device facts (battery, SIMs, model, versions) every 10 s through the
//   device-facts query and hands each result to the controller on a channel of 4: the facts after a
//   success, none after a failure. Failures back off 2, 4, 8, 16, then 30 s and are logged once per run.
// - The reporter sends the battery part of those facts back to the companion app as one JSON line on
//   phone port 8091, over a connection it keeps between reports. The controller publishes reports into a
//   watch channel; the report task sends only the newest one, so a slow phone never queues stale reports.
//   Delivery failures back off like the poller's and never reach the controller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-link/error.h"
#include "qv-link/lockdown.h"
#include "qv-link/mux.h"
#include "qv-link/phone.h"
#include "qv-link/protocol_error.h"
#include "qv-ipc/status.h"

namespace qv::battery {

using async::awaitable;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::string_view kLogTarget = "qv_core::battery";

// ---------------------------------------------------------------------------------------------------------
// Poller

inline constexpr std::chrono::seconds kPollPeriod{10};
// The capacity of the channel between the poller and the controller's battery relay.
inline constexpr std::size_t kDetailsCapacity = 4;

// One poll's message: the facts, or none after a failed query (the controller then drops its facts).
using DetailsMessage = std::optional<ipc::UsbDetails>;
using DetailsSender = async::Sender<DetailsMessage>;

struct PollerConfig {
  Duration period = kPollPeriod;  // wait after a success
  // The length of one back-off second: the waits after failures are 2, 4, 8, 16, then 30 of them.
  Duration backoff_unit = std::chrono::seconds(1);
};

// One device-facts query.
using DetailsQuery = std::function<awaitable<qv::expected<ipc::UsbDetails, CoreError>>()>;

// The poll loop: query (abandoned when the receiver goes away), send the facts or none, wait (the
// period, or the back-off after a failure), again. Logs the first failure of each run at INFO, target
// qv_core::battery, "battery details unavailable: {}". Ends quietly once the receiver is gone; otherwise
// runs until aborted.
awaitable<void> poll_details(DetailsQuery query, DetailsSender details, PollerConfig config = {});

// The session's poller: the poll loop over the device-facts query for `target`, with the cached relay
// session owned by the task (released with it).
awaitable<void> details_task(phone::PhoneTarget target, DetailsSender details, PollerConfig config = {},
                             QueryOptions query = {});

// ---------------------------------------------------------------------------------------------------------
// Report

inline constexpr std::string_view kReportService = "Quorvanta-battery";
inline constexpr std::int64_t kReportVersion = 1;
// The longest JSON text of a report; the line adds its newline.
inline constexpr std::size_t kMaxReportJson = 1023;
inline constexpr std::chrono::seconds kWriteTimeout{5};

// The line sent to the companion app. Every field but service and version is left out when absent.
struct BatteryReport {
  // Not an aggregate: g++ 12 mishandles aggregate temporaries inside co_await expressions.
  BatteryReport() = default;

  std::string service{kReportService};
  std::int64_t version = kReportVersion;
  std::optional<std::int64_t> level;
  std::optional<bool> charging;
  std::optional<bool> external_connected;
  std::optional<bool> fully_charged;
  std::optional<double> watts;
  std::optional<double> input_watts;
  std::optional<std::int64_t> minutes_to_full;
  std::optional<std::int64_t> adapter_watts;
  std::optional<bool> wireless;
  std::optional<double> health;  // a fraction 0..1
  std::optional<std::int64_t> cycles;
  std::optional<std::int64_t> design_capacity;
  std::optional<std::int64_t> full_charge_capacity;
  std::optional<std::vector<ipc::SimInfo>> sims;  // written only when it holds an entry

  friend bool operator==(const BatteryReport&, const BatteryReport&) = default;
};

// The report for a set of facts: none without a battery part. SIMs only when there is at least one.
std::optional<BatteryReport> report_from_details(const ipc::UsbDetails& details);

// One line: compact JSON with camelCase keys in a fixed order, then "\n". TooLarge when the JSON text
// would be longer than kMaxReportJson bytes.
qv::expected<std::string, ProtocolError> encode_report(const BatteryReport& report);

// ---------------------------------------------------------------------------------------------------------
// Reporter

// Opens the connection a report is written to. Each call is one attempt.
using ReportConnector = std::function<awaitable<qv::expected<mux::PhoneStream, CoreError>>()>;

// Phone port 8091 of `target` through usbmuxd.
awaitable<qv::expected<mux::PhoneStream, CoreError>> connect_report_port(phone::PhoneTarget target);
// A connector holding its own copy of `target`.
ReportConnector report_connector(phone::PhoneTarget target);

// Writes the whole line within `timeout` (counted from the start of the write): Io on a write error,
// Timeout when the limit passed first.
awaitable<qv::expected<void, CoreError>> write_report(mux::PhoneStream& stream, std::string_view line,
                                                      Duration timeout = kWriteTimeout);

struct ReporterConfig {
  Duration write_timeout = kWriteTimeout;
  // As in PollerConfig: the waits after failures are 2, 4, 8, 16, then 30 of these.
  Duration backoff_unit = std::chrono::seconds(1);
};

using ReportSlot = std::optional<BatteryReport>;

// The report task: waits for a newly published report, takes the newest one and delivers it on the held
// connection (opening one first when none is held). A report too large to encode is dropped with WARN
// "battery report dropped: {}". A failed delivery closes the connection, logs "battery report not
// delivered: {}" (INFO for the first failure of a run, DEBUG after), sleeps the back-off and then
// delivers the newest report again. Ends when the publishing side is gone.
awaitable<void> report_task(ReportConnector connector, async::WatchReceiver<ReportSlot> reports,
                            ReporterConfig config = {});

// The session's handle on the report path. Dropping it aborts the report task (closing its connection)
// and closes the report channel.
class BatteryReporter {
 public:
  BatteryReporter(async::WatchSender<ReportSlot> sender, async::JoinHandle<void> task)
      : sender_(std::move(sender)), task_(std::move(task)) {}
  BatteryReporter(BatteryReporter&&) noexcept = default;
  BatteryReporter& operator=(BatteryReporter&&) noexcept = default;

  // Replaces the channel's value; always wakes the report task, even for an equal report.
  void publish(BatteryReport report) { sender_.send_replace(ReportSlot(std::move(report))); }

  const async::JoinHandle<void>& task() const { return task_.handle(); }

 private:
  async::WatchSender<ReportSlot> sender_;
  async::AbortOnDrop<void> task_;  // declared last, so the task is aborted before the channel closes
};

// Creates the report channel (value none) and spawns the report task on `ex` with a connector for
// phone port 8091 of `target`.
BatteryReporter start_reporter(const async::Executor& ex, phone::PhoneTarget target, ReporterConfig config = {});
// The same with another connector.
BatteryReporter start_reporter(const async::Executor& ex, ReportConnector connector, ReporterConfig config = {});

}  // namespace qv::battery
