// Health records: the timestamped HealthEvent kept one per line in the daily history files (and sent in
// history replies and the diagnostics timeline), its HealthSnapshot, the HealthSummary of every status
// snapshot and the HistoryDay of a history reply. Keys are camelCase; absent values are left out.
//
// Only HealthEvent (with HealthSnapshot) is ever decoded; the other records are only encoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/expected.h"
#include "qv-base/json.h"
#include "qv-base/time.h"
#include "qv-ipc/decode.h"

namespace qv::ipc {

// A UTC instant with nanoseconds; written as RFC 3339 in UTC ("2025-03-01T08:15:02.25Z").
using Timestamp = time::WallTime;

// The state of one health check.
enum class ProbeStatus : std::uint8_t { Ok, Failed, Unknown };

// What an issue is blamed on, most severe first.
enum class IssueCause : std::uint8_t { Channel, PhoneNetwork, ComputerRelay, PhoneUnstable, PartialFailures };

// The step of an issue that an event reports.
enum class IssuePhase : std::uint8_t { Start, Escalate, End };

// What a HealthEvent records. Unknown is never recorded: it is what any kind name that this version does
// not know reads as, and it is written back as "unknown".
enum class EventKind : std::uint8_t {
  Issue,
  TunnelStarted,
  TunnelStopped,
  UsbAttached,
  UsbDetached,
  VersionChanged,
  ServiceStarted,
  BypassUnavailable,
  BypassUpdateFailed,
  DnsNotAuthorized,
  StrictDnsUnavailable,
  Unknown,
};

// JSON names: "ok", "failed", "unknown"; "channel", "phoneNetwork", ...; "start", "escalate", "end";
// "issue", "tunnelStarted", ..., "unknown".
std::string_view name(ProbeStatus s);
std::string_view name(IssueCause c);
std::string_view name(IssuePhase p);
std::string_view name(EventKind k);

// The cause's name as a JSON string value, for free-form reports.
json::Value issue_cause_to_value(IssueCause c);

// The state of the link's checks at one moment; every field may be absent.
struct HealthSnapshot {
  std::optional<ProbeStatus> channel;
  std::optional<ProbeStatus> phone_exit;
  std::optional<ProbeStatus> tunnel;
  std::optional<ProbeStatus> connections;
  std::optional<std::int64_t> channel_rtt;    // milliseconds, see round_trip_millis
  std::optional<std::int64_t> phone_latency;  // in the metrics frame's own unit
  std::optional<double> phone_loss;           // non-finite is written as null, so reads back absent
  std::optional<std::map<std::string, std::int64_t>> connects_failed;  // failed connects by reason
  std::optional<std::string> radio;
  std::optional<std::int64_t> thermal;
  std::optional<std::string> computer_version;
  std::optional<std::string> phone_version;

  friend bool operator==(const HealthSnapshot&, const HealthSnapshot&) = default;
};

// One entry of the connection history.
struct HealthEvent {
  time::Instant t;  // read back whatever year a line holds
  EventKind kind = EventKind::Unknown;
  std::optional<IssueCause> cause;
  std::optional<IssuePhase> phase;
  std::optional<std::int64_t> duration;  // whole seconds of an ended issue, see issue_duration_seconds
  std::optional<HealthSnapshot> snapshot;
  std::optional<std::string> detail;

  friend bool operator==(const HealthEvent&, const HealthEvent&) = default;
};

// The most recently ended issue.
struct LastIssue {
  IssueCause cause = IssueCause::Channel;
  Timestamp ended;
  std::optional<std::int64_t> duration;

  friend bool operator==(const LastIssue&, const LastIssue&) = default;
};

// The `health` member of every status snapshot; "{}" with nothing to report.
struct HealthSummary {
  std::optional<IssueCause> cause;  // of the issue open now
  std::optional<Timestamp> since;   // when the open issue started
  std::optional<LastIssue> last_issue;

  friend bool operator==(const HealthSummary&, const HealthSummary&) = default;
};

// The state at the first moment of a history day.
struct DayStart {
  bool sharing = false;
  std::optional<IssueCause> issue;

  friend bool operator==(const DayStart&, const DayStart&) = default;
};

// The `day` of a history reply. Days are local dates written "%Y-%m-%d".
struct HistoryDay {
  std::string day;
  DayStart start;
  std::vector<HealthEvent> events;
  std::vector<std::string> days;  // the seven days up to today, oldest first
  Timestamp begin;
  Timestamp end;

  friend bool operator==(const HistoryDay&, const HistoryDay&) = default;
};

// ---- Values the health monitor fills in ----

// The `duration` of an issue "end" event: the span cut to whole milliseconds, rounded to the nearest
// second with halves up; 0 when the span is negative (the clock went backwards).
std::int64_t issue_duration_seconds(std::chrono::nanoseconds span);

// The `channelRTT` of a snapshot: the round trip in milliseconds, rounded half away from zero.
std::int64_t round_trip_millis(std::chrono::nanoseconds rtt);

// ---- Encoding (cannot fail) ----

// One compact JSON object, keys t, kind, cause, phase, duration, snapshot, detail, absent ones left out.
// The same bytes serve the history files, history replies and the diagnostics timeline.
void serialize_health_event(json::Writer& w, const HealthEvent& event);

// The event as one compact JSON text without a line break (the history appender adds "\n").
std::string serialize_health_event_file(const HealthEvent& event);

void write_json(json::Writer& w, const HealthSnapshot& snapshot);
void write_json(json::Writer& w, const LastIssue& issue);
void write_json(json::Writer& w, const HealthSummary& summary);
void write_json(json::Writer& w, const DayStart& start);
void write_json(json::Writer& w, const HistoryDay& day);

// ---- Decoding ----

// One history line: exactly one JSON object, white space around it allowed (so a trailing "\r" is
// fine). Unknown keys are skipped; a key given twice, a missing `t` or `kind`, an unknown cause, phase
// or probe status, or a value of the wrong type rejects the whole line. An unknown kind reads as
// EventKind::Unknown.
qv::expected<HealthEvent, DecodeError> parse_health_event(std::string_view bytes);

// The same rules applied to values already read.
qv::expected<HealthEvent, DecodeError> deserialize_health_event(const json::Value& value);
qv::expected<HealthSnapshot, DecodeError> deserialize_health_snapshot(const json::Value& value);

}  // namespace qv::ipc
