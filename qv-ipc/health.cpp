/*
 * Turns health records into compact JSON and reads history lines back into a HealthEvent. Each
 * enum is written through a name table indexed by its numeric value, so each table must keep the
 * enum's declaration order. Decoding runs from parse_health_event to deserialize_health_event,
 * then record_members, which insists on an object with no repeated key. match_fields then sorts
 * the members into fixed slots, and a small decoder reads each slot; QV_TRY returns the first
 * error at once. Two rounding helpers produce the integer durations and round trips that snapshots
 * and events carry.
 */
#include "qv-ipc/health.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "qv-base/time.h"
#include "qv-ipc/decode_util.h"

namespace qv::ipc {

namespace {

using detail::Decoded;
using json::Value;

// Entry i is the name of ProbeStatus value i, e.g. Failed (1) is written "failed"; the same table
// serves encoding and decoding.
constexpr std::array<std::string_view, 3> kProbeStatus{"ok", "failed", "unknown"};
constexpr std::array<std::string_view, 5> kIssueCause{"channel", "phoneNetwork", "computerRelay", "phoneUnstable",
                                                      "partialFailures"};
constexpr std::array<std::string_view, 3> kIssuePhase{"start", "escalate", "end"};
// The last entry must stay "unknown": deserialize_health_event maps any unrecognised kind to index
// size() - 1, which is 11, EventKind::Unknown.
constexpr std::array<std::string_view, 12> kEventKind{
    "issue",
    "tunnelStarted",
    "tunnelStopped",
    "usbAttached",
    "usbDetached",
    "versionChanged",
    "serviceStarted",
    "bypassUnavailable",
    "bypassUpdateFailed",
    "dnsNotAuthorized",
    "strictDnsUnavailable",
    "unknown",
};

// Formats the instant into a scratch string, then emits it as one JSON string value; callers pass
// the writer already positioned after a key.
void write_time(json::Writer& w, time::Instant t) {
  std::string text;
  time::append_rfc3339(text, t);
  w.string(text);
}

// Writes nothing at all for an absent value, so the key is left out rather than written as null.
template <class E, std::size_t N>
void opt_enum(json::Writer& w, std::string_view key, const std::optional<E>& v,
              const std::array<std::string_view, N>& names) {
  if (v) w.key(key).string(names[static_cast<std::size_t>(*v)]);
}

// An optional enumeration: absent or null is absent, any name outside `names` fails.
template <class E, std::size_t N>
Decoded<std::optional<E>> decode_enum(const Value* v, const std::array<std::string_view, N>& names) {
  if (v == nullptr || v->is_null()) return std::optional<E>();
  const std::string* s = v->as_string();
  if (s == nullptr) return qv::unexpected(detail::invalid_type(*v, "variant identifier"));
  // Only an exact, case-sensitive match counts, and its position becomes the enum value:
  // "phoneNetwork" at index 1 gives IssueCause::PhoneNetwork.
  if (const auto i = detail::index_of(names, *s)) return std::optional<E>(static_cast<E>(*i));
  return qv::unexpected(detail::unknown_variant(*s, names));
}

// An object holding the record's keys; any key given twice fails.
Decoded<std::vector<const json::Member*>> record_members(const Value& v, std::string_view expecting) {
  const json::Object* object = v.as_object();
  if (object == nullptr) return qv::unexpected(detail::invalid_type(v, expecting));
  // Checked before any member is handed out, so even a repeated key that the record ignores
  // rejects it.
  if (const auto key = detail::repeated_key(*object)) return qv::unexpected(detail::duplicate_field(*key));
  return detail::members_of(*object);
}

// Reads connectsFailed: absent or null stays absent, otherwise an object whose every value must be
// a 64-bit integer. Repeated keys were already rejected, so each emplace inserts a new reason.
Decoded<std::optional<std::map<std::string, std::int64_t>>> decode_counts(const Value* v) {
  using Counts = std::map<std::string, std::int64_t>;
  if (v == nullptr || v->is_null()) return std::optional<Counts>();
  QV_TRY(members, record_members(*v, "a map"));
  Counts counts;
  for (const json::Member* m : members) {
    QV_TRY(n, detail::to_i64(m->value));
    counts.emplace(m->key, n);
  }
  return std::optional<Counts>(std::move(counts));
}

// A non-string is a type error, while a string that is not a valid RFC 3339 instant is an invalid
// value; any offset is accepted and the result is the UTC instant.
Decoded<time::Instant> decode_time(const Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) return qv::unexpected(detail::invalid_type(v, "an RFC 3339 timestamp"));
  if (const auto t = time::parse_rfc3339_instant(*s)) return *t;
  return qv::unexpected(detail::invalid_value(detail::describe(v), "an RFC 3339 timestamp"));
}

}  // namespace

// Each returns the table entry at the enum's numeric value.
std::string_view name(ProbeStatus s) { return kProbeStatus[static_cast<std::size_t>(s)]; }
std::string_view name(IssueCause c) { return kIssueCause[static_cast<std::size_t>(c)]; }
std::string_view name(IssuePhase p) { return kIssuePhase[static_cast<std::size_t>(p)]; }
std::string_view name(EventKind k) { return kEventKind[static_cast<std::size_t>(k)]; }

json::Value issue_cause_to_value(IssueCause c) { return json::Value(name(c)); }

// Cuts to whole milliseconds, then rounds halves up: 1,499,999,999 ns is 1,499 ms, and (1,499 +
// 500) / 1000 is 1; 1,500 ms gives 2. The early return matters because division truncates toward
// zero: -10 s would otherwise give (-10,000 + 500) / 1000 = -9.
std::int64_t issue_duration_seconds(std::chrono::nanoseconds span) {
  if (span.count() < 0) return 0;
  const std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return (millis + 500) / 1000;
}

std::int64_t round_trip_millis(std::chrono::nanoseconds rtt) {
  // In whole numbers: a double number of seconds cannot hold most halves exactly (500.5 ms would give 500).
  constexpr std::int64_t kPerMilli = 1'000'000;
  const std::int64_t ns = rtt.count();
  // Example: 12,500,000 ns gives 12 with rest 500,000, so 13; -12,500,000 gives -12 with rest
  // -500,000, so -13. A rest of zero fires neither test, and adjusting the quotient by one cannot
  // overflow.
  std::int64_t millis = ns / kPerMilli;
  const std::int64_t rest = ns % kPerMilli;  // carries the sign of ns
  if (rest >= kPerMilli / 2) ++millis;
  if (rest <= -kPerMilli / 2) --millis;
  return millis;
}

// ---- Encoding ----

void write_json(json::Writer& w, const HealthSnapshot& s) {
  // Keys appear in the fixed order of kFields in deserialize_health_snapshot; golden test lines
  // depend on this order.
  w.begin_object();
  opt_enum(w, "channel", s.channel, kProbeStatus);
  opt_enum(w, "phoneExit", s.phone_exit, kProbeStatus);
  opt_enum(w, "tunnel", s.tunnel, kProbeStatus);
  opt_enum(w, "connections", s.connections, kProbeStatus);
  if (s.channel_rtt) w.key("channelRTT").i64(*s.channel_rtt);
  if (s.phone_latency) w.key("phoneLatency").i64(*s.phone_latency);
  if (s.phone_loss) w.key("phoneLoss").f64(*s.phone_loss);
  if (s.connects_failed) {
    w.key("connectsFailed").begin_object();
    // The map iterates keys in byte order, so reasons always come out sorted whatever order they
    // were read in.
    for (const auto& [reason, n] : *s.connects_failed) w.key(reason).i64(n);
    w.end_object();
  }
  if (s.radio) w.key("radio").string(*s.radio);
  if (s.thermal) w.key("thermal").i64(*s.thermal);
  if (s.computer_version) w.key("computerVersion").string(*s.computer_version);
  if (s.phone_version) w.key("phoneVersion").string(*s.phone_version);
  w.end_object();
}

void serialize_health_event(json::Writer& w, const HealthEvent& e) {
  w.begin_object();
  // t and kind are always written; an event read with an unrecognised kind is written back as
  // "unknown".
  write_time(w.key("t"), e.t);
  w.key("kind").string(name(e.kind));
  opt_enum(w, "cause", e.cause, kIssueCause);
  opt_enum(w, "phase", e.phase, kIssuePhase);
  if (e.duration) w.key("duration").i64(*e.duration);
  if (e.snapshot) write_json(w.key("snapshot"), *e.snapshot);
  if (e.detail) w.key("detail").string(*e.detail);
  w.end_object();
}

// The writer fills out, which is returned once the single object is closed; 128 is only a starting
// capacity.
std::string serialize_health_event_file(const HealthEvent& event) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  serialize_health_event(w, event);
  return out;
}

void write_json(json::Writer& w, const LastIssue& issue) {
  // cause and ended are always written; duration only when known.
  w.begin_object().key("cause").string(name(issue.cause));
  write_time(w.key("ended"), issue.ended);
  if (issue.duration) w.key("duration").i64(*issue.duration);
  w.end_object();
}

void write_json(json::Writer& w, const HealthSummary& summary) {
  // Every member is optional, so a summary with nothing to report writes "{}".
  w.begin_object();
  opt_enum(w, "cause", summary.cause, kIssueCause);
  if (summary.since) write_time(w.key("since"), *summary.since);
  if (summary.last_issue) write_json(w.key("lastIssue"), *summary.last_issue);
  w.end_object();
}

void write_json(json::Writer& w, const DayStart& start) {
  w.begin_object().key("sharing").boolean(start.sharing);
  opt_enum(w, "issue", start.issue, kIssueCause);
  w.end_object();
}

void write_json(json::Writer& w, const HistoryDay& day) {
  w.begin_object().key("day").string(day.day);
  write_json(w.key("start"), day.start);
  w.key("events").begin_array();
  // Events use the same serializer as the history files, so a reply carries the bytes a file line
  // would hold.
  for (const HealthEvent& e : day.events) serialize_health_event(w, e);
  w.end_array();
  w.key("days").begin_array();
  for (const std::string& d : day.days) w.string(d);
  w.end_array();
  write_time(w.key("begin"), day.begin);
  write_time(w.key("end"), day.end);
  w.end_object();
}

// ---- Decoding ----

qv::expected<HealthSnapshot, DecodeError> deserialize_health_snapshot(const json::Value& value) {
  // Position i here is slot f[i] below; reordering names means renumbering every f index.
  static constexpr std::array<std::string_view, 12> kFields{
      "channel",   "phoneExit",      "tunnel", "connections", "channelRTT",      "phoneLatency",
      "phoneLoss", "connectsFailed", "radio",  "thermal",     "computerVersion", "phoneVersion",
  };
  QV_TRY(members, record_members(value, "struct HealthSnapshot"));
  // Each slot is null where its key is absent; keys not named here are skipped.
  QV_TRY(f, detail::match_fields<12>(members, kFields));
  HealthSnapshot s;
  // All twelve slots are decoded before s is filled, and the first failure in slot order is the
  // error returned.
  QV_TRY(channel, decode_enum<ProbeStatus>(f[0], kProbeStatus));
  QV_TRY(phone_exit, decode_enum<ProbeStatus>(f[1], kProbeStatus));
  QV_TRY(tunnel, decode_enum<ProbeStatus>(f[2], kProbeStatus));
  QV_TRY(connections, decode_enum<ProbeStatus>(f[3], kProbeStatus));
  QV_TRY(channel_rtt, detail::optional_i64(f[4]));
  QV_TRY(phone_latency, detail::optional_i64(f[5]));
  QV_TRY(phone_loss, detail::optional_number(f[6]));
  QV_TRY(connects_failed, decode_counts(f[7]));
  QV_TRY(radio, detail::optional_string(f[8]));
  QV_TRY(thermal, detail::optional_i64(f[9]));
  QV_TRY(computer_version, detail::optional_string(f[10]));
  QV_TRY(phone_version, detail::optional_string(f[11]));
  s.channel = channel;
  s.phone_exit = phone_exit;
  s.tunnel = tunnel;
  s.connections = connections;
  s.channel_rtt = channel_rtt;
  s.phone_latency = phone_latency;
  s.phone_loss = phone_loss;
  s.connects_failed = std::move(connects_failed);
  s.radio = std::move(radio);
  s.thermal = thermal;
  s.computer_version = std::move(computer_version);
  s.phone_version = std::move(phone_version);
  return s;
}

qv::expected<HealthEvent, DecodeError> deserialize_health_event(const json::Value& value) {
  static constexpr std::array<std::string_view, 7> kFields{"t",        "kind",     "cause", "phase",
                                                           "duration", "snapshot", "detail"};
  QV_TRY(members, record_members(value, "struct HealthEvent"));
  QV_TRY(f, detail::match_fields<7>(members, kFields));
  // Both required keys are checked before anything is decoded, so a missing t is reported even
  // when other values are bad.
  if (f[0] == nullptr) return qv::unexpected(detail::missing_field("t"));
  if (f[1] == nullptr) return qv::unexpected(detail::missing_field("kind"));
  HealthEvent e;
  QV_TRY(t, decode_time(*f[0]));
  e.t = t;
  const std::string* kind = f[1]->as_string();
  // Only a string can be a kind: null or a number is a type error, while an unrecognised string
  // reads as Unknown.
  if (kind == nullptr) return qv::unexpected(detail::invalid_type(*f[1], "variant identifier"));
  // Kinds written by a newer version read as Unknown rather than losing the line.
  e.kind = static_cast<EventKind>(detail::index_of(kEventKind, *kind).value_or(kEventKind.size() - 1));
  QV_TRY(cause, decode_enum<IssueCause>(f[2], kIssueCause));
  QV_TRY(phase, decode_enum<IssuePhase>(f[3], kIssuePhase));
  QV_TRY(duration, detail::optional_i64(f[4]));
  e.cause = cause;
  e.phase = phase;
  e.duration = duration;
  // A null snapshot counts as absent; any other value is decoded strictly, so a bad snapshot
  // rejects the whole event.
  if (f[5] != nullptr && !f[5]->is_null()) {
    QV_TRY(snapshot, deserialize_health_snapshot(*f[5]));
    e.snapshot = std::move(snapshot);
  }
  QV_TRY(detail_text, detail::optional_string(f[6]));
  e.detail = std::move(detail_text);
  return e;
}

// Per the tests, empty or blank input fails as end of input and text after the object as trailing
// characters.
qv::expected<HealthEvent, DecodeError> parse_health_event(std::string_view bytes) {
  return detail::parse_and_decode<HealthEvent>(bytes, deserialize_health_event);
}

}  // namespace qv::ipc
