/*
 * Runs the two battery paths of a phone session and converts between them. poll_details loops
 * until its receiver goes away or it is aborted: it races one device-facts query against the
 * receiver closing, sends the facts or an empty message, then waits the period or a back-off
 * scaled by its failure count. report_from_details and encode_report turn facts into one bounded
 * JSON line. report_task takes the newest report from a watch channel and delivers it over a
 * connection it opens lazily and drops on failure, retrying after a back-off; start_reporter wires
 * the channel and task into a BatteryReporter.
 */
#include "qv-phone/battery.h"

#include <memory>
#include <utility>
#include <variant>

#include "qv-base/json.h"
#include "qv-base/log.h"
#include "qv-phone/backoff.h"

namespace qv::battery {

namespace {

// Scales the shared back-off table to the configured unit: with failures = 3 and a 10 ms unit,
// retry_delay gives 8 and the wait is 80 ms. Callers increment failures first, so the shortest
// wait is 2 units.
Duration backoff_wait(std::uint32_t failures, Duration unit) { return backoff::retry_delay(failures).count() * unit; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Poller

awaitable<void> poll_details(DetailsQuery query, DetailsSender details, PollerConfig config) {
  std::uint32_t failures = 0;
  bool logged = false;
  for (;;) {
    // Abandoning the query drops whatever it holds, the kept relay connection included.
    auto outcome = co_await async::either(query(), details.closed());
    // Index 1 means the receiver closed first; the query is abandoned and nothing is sent.
    if (outcome.index() == 1) co_return;
    auto& result = std::get<0>(outcome);

    // Starts empty, so a failed query sends an empty message and the controller drops its facts.
    DetailsMessage message;
    Duration wait = config.period;
    if (result) {
      // Resetting both means the next failure logs again and waits 2 units instead of continuing
      // the old run.
      failures = 0;
      logged = false;
      message = std::move(*result);
    } else {
      ++failures;
      if (!logged) {
        logged = true;
        QV_INFO(kLogTarget, "battery details unavailable: {}", result.error().text());
      }
      wait = backoff_wait(failures, config.backoff_unit);
    }

    // The send waits while the channel is full, so a slow receiver also holds back further
    // queries; a false result ends the loop.
    if (!co_await details.send(std::move(message))) co_return;
    // Racing the wait against closing keeps a long period from delaying the end; index 1 means the
    // receiver went away.
    if (co_await async::race(async::sleep(wait), details.closed()) == 1) co_return;
  }
}

awaitable<void> details_task(phone::PhoneTarget target, DetailsSender details, PollerConfig config,
                             QueryOptions query) {
  // Shared with each query coroutine; a query that is abandoned leaves the slot empty.
  auto slot = std::make_shared<std::optional<RelaySession>>();
  // The lambda holds the slot's shared_ptr, so every query call sees the same optional relay
  // session and can reuse what an earlier poll stored there.
  DetailsQuery run = [target = std::move(target), slot, query] { return query_details(target, *slot, query); };
  co_await poll_details(std::move(run), std::move(details), config);
}

// ---------------------------------------------------------------------------------------------------------
// Report

std::optional<BatteryReport> report_from_details(const ipc::UsbDetails& details) {
  if (!details.battery) return std::nullopt;
  const ipc::BatteryInfo& b = *details.battery;
  BatteryReport r;
  // Optional facts are copied only when set; the fields assigned directly here carry over as they
  // stand, so flags that are plain values are always present.
  if (b.level) r.level = *b.level;
  r.charging = b.charging;
  r.external_connected = b.external_connected;
  r.fully_charged = b.fully_charged;
  r.watts = b.watts;
  r.input_watts = b.input_watts;
  if (b.minutes_to_full) r.minutes_to_full = *b.minutes_to_full;
  if (b.adapter_watts) r.adapter_watts = *b.adapter_watts;
  r.wireless = b.wireless;
  r.health = b.health;
  if (b.cycles) r.cycles = *b.cycles;
  if (b.design_capacity) r.design_capacity = *b.design_capacity;
  if (b.full_charge_capacity) r.full_charge_capacity = *b.full_charge_capacity;
  // An empty SIM list leaves sims unset, so the key is absent from the line.
  if (!details.sims.empty()) r.sims = details.sims;
  return r;
}

qv::expected<std::string, ProtocolError> encode_report(const BatteryReport& report) {
  std::string out;
  json::Writer w(out);
  // Each helper writes its key only when the optional holds a value, which is how absent fields
  // are left out.
  auto integer = [&](std::string_view key, const std::optional<std::int64_t>& v) {
    if (v) w.key(key).i64(*v);
  };
  auto real = [&](std::string_view key, const std::optional<double>& v) {
    if (v) w.key(key).f64(*v);
  };
  auto flag = [&](std::string_view key, const std::optional<bool>& v) {
    if (v) w.key(key).boolean(*v);
  };
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) w.key(key).string(*v);
  };

  w.begin_object();
  w.key("service").string(report.service);
  w.key("version").i64(report.version);
  integer("level", report.level);
  flag("charging", report.charging);
  flag("externalConnected", report.external_connected);
  flag("fullyCharged", report.fully_charged);
  real("watts", report.watts);
  real("inputWatts", report.input_watts);
  integer("minutesToFull", report.minutes_to_full);
  integer("adapterWatts", report.adapter_watts);
  flag("wireless", report.wireless);
  real("health", report.health);
  integer("cycles", report.cycles);
  integer("designCapacity", report.design_capacity);
  integer("fullChargeCapacity", report.full_charge_capacity);
  // An unset list and an empty one are both left out; each SIM object holds only its present
  // fields, so an all-empty SIM encodes as {}.
  if (report.sims && !report.sims->empty()) {
    w.key("sims").begin_array();
    for (const ipc::SimInfo& sim : *report.sims) {
      w.begin_object();
      text("bundle", sim.bundle);
      text("mcc", sim.mcc);
      text("mnc", sim.mnc);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();

  // The limit applies to the JSON text before the newline: 1023 bytes pass and make a 1024-byte
  // line, while 1024 bytes fail with too_large.
  if (out.size() > kMaxReportJson) return qv::unexpected(ProtocolError::too_large());
  out += '\n';
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Reporter

awaitable<qv::expected<mux::PhoneStream, CoreError>> connect_report_port(phone::PhoneTarget target) {
  co_return co_await phone::connect(std::move(target), phone::kBatteryPort);
}

ReportConnector report_connector(phone::PhoneTarget target) {
  // Not a coroutine itself: each call hands a fresh copy of the target to a coroutine of its own.
  return [target = std::move(target)] { return connect_report_port(target); };
}

awaitable<qv::expected<void, CoreError>> write_report(mux::PhoneStream& stream, std::string_view line,
                                                      Duration timeout) {
  // The stream is unbuffered: once the write is done the line is with the operating system.
  auto written = co_await async::timeout(timeout, mux::write_all(stream, asio::buffer(line.data(), line.size())));
  if (!written) co_return qv::unexpected(CoreError(CoreError::Timeout{}));
  if (*written) co_return qv::unexpected(CoreError(*written));
  co_return qv::expected<void, CoreError>();
}

namespace {

// Opens a connection only when none is held, and a failed connect leaves held empty. A failed
// write leaves the stream in held, so the caller must reset it.
awaitable<qv::expected<void, CoreError>> deliver(ReportConnector& connector, std::optional<mux::PhoneStream>& held,
                                                 const std::string& line, Duration write_timeout) {
  if (!held) {
    auto stream = co_await connector();
    if (!stream) co_return qv::unexpected(std::move(stream.error()));
    held.emplace(std::move(*stream));
  }
  co_return co_await write_report(*held, line, write_timeout);
}

}  // namespace

awaitable<void> report_task(ReportConnector connector, async::WatchReceiver<ReportSlot> reports,
                            ReporterConfig config) {
  std::optional<mux::PhoneStream> held;
  std::uint32_t failures = 0;
  bool logged = false;
  bool retrying = false;  // after a failure the newest report goes out again without waiting for a change
  for (;;) {
    // A false changed() means the publishing side is gone. A retry skips this wait and re-reads
    // the slot, which by then may hold a newer report.
    if (!retrying && !co_await reports.changed()) co_return;
    retrying = false;
    // A copy, taken and marked seen at once: publishing is never held up by a delivery.
    ReportSlot report = reports.borrow_and_update();
    if (!report) continue;

    auto line = encode_report(*report);
    // An oversized report is dropped without touching failures or the connection, and it is not
    // retried.
    if (!line) {
      QV_WARN(kLogTarget, "battery report dropped: {}", line.error().text());
      continue;
    }

    auto delivered = co_await deliver(connector, held, *line, config.write_timeout);
    if (delivered) {
      failures = 0;
      logged = false;
      continue;
    }
    // The stream may hold part of a line, so it is discarded and the next attempt reconnects.
    held.reset();
    ++failures;
    if (!logged) {
      logged = true;
      QV_INFO(kLogTarget, "battery report not delivered: {}", delivered.error().text());
    } else {
      QV_DEBUG(kLogTarget, "battery report not delivered: {}", delivered.error().text());
    }
    co_await async::sleep(backoff_wait(failures, config.backoff_unit));
    retrying = true;
  }
}

BatteryReporter start_reporter(const async::Executor& ex, ReportConnector connector, ReporterConfig config) {
  auto [sender, receiver] = async::watch<ReportSlot>(std::nullopt);
  auto task = async::spawn(ex, report_task(std::move(connector), std::move(receiver), config));
  return BatteryReporter(std::move(sender), std::move(task));
}

BatteryReporter start_reporter(const async::Executor& ex, phone::PhoneTarget target, ReporterConfig config) {
  return start_reporter(ex, report_connector(std::move(target)), config);
}

}  // namespace qv::battery
