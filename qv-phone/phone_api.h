// The companion app's JSON records (the hello, one status-stream line, one metrics-stream line), their
// decoders, and what the controller keeps of the metrics: the sanitised frame and the throughput trail
// that the status snapshot shows. Pure data handling; nothing here does input or output.
//
// Field names are the app's own camelCase keys, so that a record reads like the JSON it came from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/expected.h"
#include "qv-link/protocol_error.h"
#include "qv-ipc/status.h"

namespace qv::phone_api {

// The app's DNS forwarding settings inside its hello.
struct HelloDns {
  std::optional<bool> enabled;  // absent means on
  std::string endpoint;         // carried, not acted on
  bool cacheEnabled = false;    // carried, not acted on
  friend bool operator==(const HelloDns&, const HelloDns&) = default;
};

// The app's answer to the hello request.
struct Hello {
  std::string service;
  std::int64_t protocolVersion = 0;
  std::string version;    // the app's version text, shown as the phone's version
  std::string sessionID;  // used later exactly as received
  std::vector<std::string> capabilities;
  std::optional<HelloDns> dns;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Whether the app forwards DNS: on unless `dns` is present with `enabled` false.
bool dns_enabled(const Hello& hello);

// One line of the status stream.
struct SharingStatus {
  std::string service;  // "Quorvanta-status"
  std::int64_t version = 0;
  std::string instance;  // UUID text naming the app's status publisher
  std::uint64_t revision = 0;
  bool running = false;
  bool starting = false;
  bool background = false;
  bool dnsEnabled = false;
  friend bool operator==(const SharingStatus&, const SharingStatus&) = default;
};

// One line of the metrics stream. Every key may be missing: `service` then reads as empty text,
// `version` as 0, every other field as absent. Units are the app's own.
struct PhoneMetrics {
  std::string service;  // "Quorvanta-metrics"
  std::int64_t version = 0;
  std::optional<std::string> carrier;
  std::optional<std::string> radio;
  std::optional<bool> sharing;
  std::optional<double> download;
  std::optional<double> upload;
  std::optional<std::int64_t> sessionBytes;
  std::optional<std::int64_t> qualityScore;
  std::optional<double> latency;
  std::optional<double> loss;
  std::optional<double> battery;
  std::optional<bool> charging;
  std::optional<bool> lowPower;
  std::optional<std::int64_t> thermal;
  std::optional<bool> exitOK;
  std::optional<double> exitLatency;
  std::optional<std::int64_t> connectsOK;
  std::optional<std::map<std::string, std::int64_t>> connectsFailed;  // a key given twice keeps its last count
  std::optional<std::vector<std::vector<std::int64_t>>> history;      // oldest first; [download, upload]
  friend bool operator==(const PhoneMetrics&, const PhoneMetrics&) = default;
};

// Decoders of one complete JSON text (white space may follow it, nothing else). A record is an object
// (unknown keys skipped, a known key given twice refused) or an array of its values in field order.
// Integer fields take only JSON integers in their range. Any fault is ProtocolError::Json with a
// message that names the problem and where it lies.
qv::expected<Hello, ProtocolError> parse_hello(std::string_view json);
qv::expected<SharingStatus, ProtocolError> parse_sharing_status(std::string_view json);
qv::expected<PhoneMetrics, ProtocolError> parse_metrics(std::string_view json);

// Clamps and trims every value of a metrics record into the status snapshot's frame. Values outside a
// field's rule leave that field absent; non-finite numbers never pass.
ipc::MetricsFrame sanitize_metrics(const PhoneMetrics& metrics);

// The most trail entries kept.
inline constexpr std::size_t kTrailLength = 60;

// What the controller keeps of the current phone's metrics.
struct MetricsSample {
  std::optional<ipc::MetricsFrame> frame;
  std::vector<std::optional<ipc::TrailSample>> trail;  // oldest first, at most kTrailLength
  std::optional<std::chrono::steady_clock::time_point> taken_at;
  friend bool operator==(const MetricsSample&, const MetricsSample&) = default;
};

void clear_metrics_sample(MetricsSample& sample);

// Stores the sanitised frame of `metrics`, taken at `now`, and rebuilds the trail: from the record's
// history when it has one, else by appending the current point; emptied while the phone is not sharing.
void update_metrics_sample(MetricsSample& sample, const PhoneMetrics& metrics,
                           std::chrono::steady_clock::time_point now);

}  // namespace qv::phone_api
