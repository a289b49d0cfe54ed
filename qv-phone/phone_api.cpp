/*
 * Turns the companion app's JSON text into typed records, then bounds the metrics for display.
 * decode parses the text and hands the value to a to_* converter, which maps it onto the record's
 * fields through slots_of and the field readers. A Fault gains its location through within as it
 * returns up through each record or list, so the final ProtocolError reads, for example, "missing
 * field `endpoint` at dns". sanitize_metrics clamps a decoded PhoneMetrics into an
 * ipc::MetricsFrame, and update_metrics_sample stores that frame, its time and the throughput
 * trail in a MetricsSample owned by the caller.
 */
#include "qv-phone/phone_api.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "qv-base/json.h"
#include "qv-base/text.h"

namespace qv::phone_api {

namespace {

// ---- Decoding ----

// A decoding fault and where it lies, as a path of field names and indexes ("dns.endpoint",
// "history[3][0]"); the path grows outwards as the fault travels up.
struct Fault {
  std::string message;
  std::string path;
};

template <class T>
using Decoded = qv::expected<T, Fault>;

qv::unexpected<Fault> fail(std::string message) { return qv::unexpected(Fault{std::move(message), {}}); }

// An empty path takes the bare field name, and a path starting with an index joins with no dot.
// For example, "endpoint" under "dns" becomes "dns.endpoint", and "[3][0]" under "history" becomes
// "history[3][0]".
Fault within(Fault f, std::string_view field) {
  if (f.path.empty() || f.path.front() == '[') {
    f.path.insert(0, field);
  } else {
    f.path.insert(0, std::string(field) + ".");
  }
  return f;
}

// Indexes always join without a separator, so a fault at "[0]" in element 3 becomes "[3][0]".
Fault within(Fault f, std::size_t index) {
  f.path.insert(0, "[" + std::to_string(index) + "]");
  return f;
}

// How a value shows in a message: "integer `5`", "string \"x\"", "map".
std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      return "null";
    case json::Type::Bool:
      return "boolean `" + json::to_string(v) + "`";
    case json::Type::Int:
    case json::Type::UInt:
      return "integer `" + json::to_string(v) + "`";
    case json::Type::Double:
      return "floating point `" + json::to_string(v) + "`";
    case json::Type::String:
      return "string " + json::to_string(v);
    case json::Type::Array:
      return "sequence";
    case json::Type::Object:
      return "map";
  }
  // Reached only for a type value that none of the cases above names.
  return "value";
}

qv::unexpected<Fault> invalid_type(const json::Value& got, std::string_view expected) {
  return fail("invalid type: " + describe(got) + ", expected " + std::string(expected));
}

Decoded<std::string> to_string(const json::Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  return invalid_type(v, "a string");
}

Decoded<bool> to_bool(const json::Value& v) {
  if (auto b = v.as_bool()) return *b;
  return invalid_type(v, "a boolean");
}

Decoded<std::int64_t> to_i64(const json::Value& v) {
  if (auto n = v.as_i64()) return *n;
  // A UInt that as_i64 refused is still a JSON integer, only outside i64's range, so it is
  // reported as an invalid value rather than an invalid type.
  if (v.type() == json::Type::UInt) return fail("invalid value: " + describe(v) + ", expected i64");
  return invalid_type(v, "i64");
}

Decoded<std::uint64_t> to_u64(const json::Value& v) {
  if (auto n = v.as_u64()) return *n;
  // The mirror of to_i64: an Int that as_u64 refused is reported as an invalid value, not an
  // invalid type.
  if (v.type() == json::Type::Int) return fail("invalid value: " + describe(v) + ", expected u64");
  return invalid_type(v, "u64");
}

Decoded<double> to_number(const json::Value& v) {
  if (auto d = v.as_double()) return *d;
  return invalid_type(v, "f64");
}

// Each element must be an i64, and the first bad one stops the decode with its index in the path.
// The point's length is not checked here; update_metrics_sample decides what a point of the wrong
// length means.
Decoded<std::vector<std::int64_t>> to_point(const json::Value& v) {
  const json::Array* a = v.as_array();
  if (a == nullptr) return invalid_type(v, "a sequence");
  std::vector<std::int64_t> out;
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto n = to_i64((*a)[i]);
    if (!n) return qv::unexpected(within(std::move(n).error(), i));
    out.push_back(*n);
  }
  return out;
}

// The element type comes from the value_type of Convert's result, so to_list<to_string> gives
// vector<string> and to_list<to_point> gives a vector of points. A fault in element 2 of
// "capabilities" ends up at "capabilities[2]".
template <auto Convert>
auto to_list(const json::Value& v) -> Decoded<std::vector<typename decltype(Convert(v))::value_type>> {
  const json::Array* a = v.as_array();
  if (a == nullptr) return invalid_type(v, "a sequence");
  std::vector<typename decltype(Convert(v))::value_type> out;
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto item = Convert((*a)[i]);
    if (!item) return qv::unexpected(within(std::move(item).error(), i));
    out.push_back(std::move(*item));
  }
  return out;
}

// Every member value must be an i64, and a fault carries the member's key as its path.
Decoded<std::map<std::string, std::int64_t>> to_counts(const json::Value& v) {
  const json::Object* o = v.as_object();
  if (o == nullptr) return invalid_type(v, "a map");
  std::map<std::string, std::int64_t> out;
  for (const json::Member& m : *o) {
    auto n = to_i64(m.value);
    if (!n) return qv::unexpected(within(std::move(n).error(), m.key));
    // Assignment, not insert, so a key given twice keeps its last count.
    out[m.key] = *n;
  }
  return out;
}

// The values of a record's fields, one slot per field in declaration order (null when not given).
template <std::size_t N>
using Slots = std::array<const json::Value*, N>;

// Reads a record given as an object or as an array of its values. An array may end early only when
// `short_array` allows it (the record's missing fields then take their defaults).
template <std::size_t N>
Decoded<Slots<N>> slots_of(const json::Value& v, std::string_view record, const std::array<std::string_view, N>& names,
                           bool short_array) {
  // Value-initialised, so every slot starts null and reads as "not given".
  Slots<N> slots{};
  if (const json::Object* o = v.as_object()) {
    for (const json::Member& m : *o) {
      const auto it = std::find(names.begin(), names.end(), m.key);
      // Keys that are not fields of the record are ignored.
      if (it == names.end()) continue;
      const std::size_t i = static_cast<std::size_t>(it - names.begin());
      // A JSON null still fills its slot with a non-null pointer, so a repeated key is refused
      // even when its first value was null.
      if (slots[i] != nullptr) return fail("duplicate field `" + m.key + "`");
      slots[i] = &m.value;
    }
    return slots;
  }
  if (const json::Array* a = v.as_array()) {
    // An array must have exactly N values, or with short_array at most N. For example, a 5-value
    // Hello fails with "invalid length 5, expected struct Hello with 6 elements", while a 3-value
    // PhoneMetrics fills slots 0 to 2 and leaves the rest to their defaults.
    if (a->size() > N || (a->size() < N && !short_array)) {
      return fail("invalid length " + std::to_string(a->size()) + ", expected struct " + std::string(record) +
                  " with " + std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < a->size(); ++i) slots[i] = &(*a)[i];
    return slots;
  }
  // Neither an object nor an array, so the message names the record, as in "expected struct
  // Hello".
  return invalid_type(v, "struct " + std::string(record));
}

// Field readers over a slot: required (missing is an error, null is a type error), defaulted (missing
// takes `fallback`, null is a type error) and optional (missing and null are both absent).
template <class T>
Decoded<T> required(const json::Value* v, std::string_view name, Decoded<T> (*convert)(const json::Value&)) {
  // A missing field has no path of its own; the enclosing record's within adds one. A conversion
  // fault gets the field name as its path.
  if (v == nullptr) return fail("missing field `" + std::string(name) + "`");
  auto r = convert(*v);
  if (!r) return qv::unexpected(within(std::move(r).error(), name));
  return r;
}

template <class T>
Decoded<T> defaulted(const json::Value* v, std::string_view name, Decoded<T> (*convert)(const json::Value&),
                     T fallback) {
  // Only an absent slot takes the fallback; a JSON null goes on to convert and fails there as a
  // type error.
  if (v == nullptr) return fallback;
  return required(v, name, convert);
}

template <class T>
Decoded<std::optional<T>> optional(const json::Value* v, std::string_view name,
                                   Decoded<T> (*convert)(const json::Value&)) {
  // Unlike defaulted, a JSON null counts as absent here, as a missing key does.
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto r = required(v, name, convert);
  // The error is re-wrapped because Decoded<T> and Decoded<optional<T>> are different types.
  if (!r) return qv::unexpected(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

// Assigns a field reader's value to `target`, or returns its fault from the enclosing function.
#define QV_FIELD(target, expr)                                                   \
  do {                                                                           \
    auto field_result_ = (expr);                                                 \
    if (!field_result_) return qv::unexpected(std::move(field_result_).error()); \
    target = std::move(*field_result_);                                          \
  } while (0)

constexpr std::array<std::string_view, 3> kHelloDnsFields = {"enabled", "endpoint", "cacheEnabled"};

Decoded<HelloDns> to_hello_dns(const json::Value& v) {
  // short_array is false, so the array form must give all three values, with null allowed only for
  // enabled.
  auto slots = slots_of(v, "HelloDns", kHelloDnsFields, false);
  if (!slots) return qv::unexpected(std::move(slots).error());
  const auto& s = *slots;
  HelloDns dns;
  QV_FIELD(dns.enabled, optional<bool>(s[0], "enabled", to_bool));
  QV_FIELD(dns.endpoint, required<std::string>(s[1], "endpoint", to_string));
  QV_FIELD(dns.cacheEnabled, required<bool>(s[2], "cacheEnabled", to_bool));
  return dns;
}

constexpr std::array<std::string_view, 6> kHelloFields = {"service",   "protocolVersion", "version",
                                                          "sessionID", "capabilities",    "dns"};

Decoded<Hello> to_hello(const json::Value& v) {
  auto slots = slots_of(v, "Hello", kHelloFields, false);
  if (!slots) return qv::unexpected(std::move(slots).error());
  const auto& s = *slots;
  Hello hello;
  // Fields are read in declaration order, so when several are bad, the first in that order is the
  // one reported.
  QV_FIELD(hello.service, required<std::string>(s[0], "service", to_string));
  QV_FIELD(hello.protocolVersion, required<std::int64_t>(s[1], "protocolVersion", to_i64));
  QV_FIELD(hello.version, required<std::string>(s[2], "version", to_string));
  QV_FIELD(hello.sessionID, required<std::string>(s[3], "sessionID", to_string));
  QV_FIELD(hello.capabilities, required<std::vector<std::string>>(s[4], "capabilities", to_list<to_string>));
  // A null or missing dns is absent, which dns_enabled reads as forwarding on.
  QV_FIELD(hello.dns, optional<HelloDns>(s[5], "dns", to_hello_dns));
  return hello;
}

constexpr std::array<std::string_view, 8> kSharingStatusFields = {"service", "version",  "instance",   "revision",
                                                                  "running", "starting", "background", "dnsEnabled"};

Decoded<SharingStatus> to_sharing_status(const json::Value& v) {
  auto slots = slots_of(v, "SharingStatus", kSharingStatusFields, false);
  if (!slots) return qv::unexpected(std::move(slots).error());
  const auto& s = *slots;
  SharingStatus st;
  QV_FIELD(st.service, required<std::string>(s[0], "service", to_string));
  QV_FIELD(st.version, required<std::int64_t>(s[1], "version", to_i64));
  QV_FIELD(st.instance, required<std::string>(s[2], "instance", to_string));
  QV_FIELD(st.revision, required<std::uint64_t>(s[3], "revision", to_u64));
  QV_FIELD(st.running, required<bool>(s[4], "running", to_bool));
  QV_FIELD(st.starting, required<bool>(s[5], "starting", to_bool));
  QV_FIELD(st.background, required<bool>(s[6], "background", to_bool));
  QV_FIELD(st.dnsEnabled, required<bool>(s[7], "dnsEnabled", to_bool));
  return st;
}

constexpr std::array<std::string_view, 20> kMetricsFields = {
    "service",      "version",      "carrier",     "radio",      "sharing",        "download", "upload",
    "sessionBytes", "qualityScore", "latency",     "loss",       "battery",        "charging", "lowPower",
    "thermal",      "exitOK",       "exitLatency", "connectsOK", "connectsFailed", "history"};

Decoded<PhoneMetrics> to_metrics(const json::Value& v) {
  // short_array is true: metrics may come as an array of fewer than 20 values, and the fields it
  // leaves out are absent.
  auto slots = slots_of(v, "PhoneMetrics", kMetricsFields, true);
  if (!slots) return qv::unexpected(std::move(slots).error());
  const auto& s = *slots;
  PhoneMetrics m;
  // service and version fall back to empty text and 0 when missing, but a null value for either is
  // a type error.
  QV_FIELD(m.service, defaulted<std::string>(s[0], "service", to_string, {}));
  QV_FIELD(m.version, defaulted<std::int64_t>(s[1], "version", to_i64, 0));
  QV_FIELD(m.carrier, optional<std::string>(s[2], "carrier", to_string));
  QV_FIELD(m.radio, optional<std::string>(s[3], "radio", to_string));
  QV_FIELD(m.sharing, optional<bool>(s[4], "sharing", to_bool));
  QV_FIELD(m.download, optional<double>(s[5], "download", to_number));
  QV_FIELD(m.upload, optional<double>(s[6], "upload", to_number));
  QV_FIELD(m.sessionBytes, optional<std::int64_t>(s[7], "sessionBytes", to_i64));
  QV_FIELD(m.qualityScore, optional<std::int64_t>(s[8], "qualityScore", to_i64));
  QV_FIELD(m.latency, optional<double>(s[9], "latency", to_number));
  QV_FIELD(m.loss, optional<double>(s[10], "loss", to_number));
  QV_FIELD(m.battery, optional<double>(s[11], "battery", to_number));
  QV_FIELD(m.charging, optional<bool>(s[12], "charging", to_bool));
  QV_FIELD(m.lowPower, optional<bool>(s[13], "lowPower", to_bool));
  QV_FIELD(m.thermal, optional<std::int64_t>(s[14], "thermal", to_i64));
  QV_FIELD(m.exitOK, optional<bool>(s[15], "exitOK", to_bool));
  QV_FIELD(m.exitLatency, optional<double>(s[16], "exitLatency", to_number));
  QV_FIELD(m.connectsOK, optional<std::int64_t>(s[17], "connectsOK", to_i64));
  // The extra parentheses keep the comma in the map's template arguments from splitting the
  // macro's arguments.
  QV_FIELD(m.connectsFailed, (optional<std::map<std::string, std::int64_t>>(s[18], "connectsFailed", to_counts)));
  // Each point must be an array of i64 values, and a fault is placed at, say, "history[3][0]".
  QV_FIELD(m.history, optional<std::vector<std::vector<std::int64_t>>>(s[19], "history", to_list<to_point>));
  return m;
}

#undef QV_FIELD

template <class T>
qv::expected<T, ProtocolError> decode(std::string_view text, Decoded<T> (*convert)(const json::Value&)) {
  auto value = json::parse(text);  // 127 levels at most, only white space after the value
  if (!value) return qv::unexpected(ProtocolError::json(value.error().to_string()));
  auto record = convert(*value);
  if (!record) {
    Fault f = std::move(record).error();
    // The path is appended only when it is non-empty, giving, for example, "invalid type: string
    // \"x\", expected i64 at history[3][0]".
    return qv::unexpected(ProtocolError::json(f.path.empty() ? f.message : f.message + " at " + f.path));
  }
  return std::move(*record);
}

// ---- Sanitising ----

constexpr double kMaxRate = 1e12;
constexpr double kMaxLatency = 99'999;
// History values are clamped to this bound before history_rate multiplies them by 1000, so a trail
// point never exceeds 1e10, which is below kMaxRate.
constexpr std::int64_t kMaxHistoryRate = 10'000'000;

// NaN and infinities drop the field, and zero or any negative value becomes 0.0, which also turns
// -0.0 into +0.0. Anything above kMaxRate is capped, so 2e12 gives 1e12.
std::optional<double> rate(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  if (*v <= 0) return 0.0;
  return std::min(*v, kMaxRate);
}

// -0.0 passes as it is: it is not below zero.
std::optional<double> latency(std::optional<double> v) {
  // Unlike rate, a negative value drops the field instead of clamping it. A large value is capped,
  // so 150000 gives 99999.
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return std::min(*v, kMaxLatency);
}

// A finite value is forced into [0, 1], so 1.5 gives 1.0 and -0.2 gives 0.0; non-finite values
// drop the field.
std::optional<double> fraction(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return std::clamp(*v, 0.0, 1.0);
}

std::optional<std::int64_t> clamped(std::optional<std::int64_t> v, std::int64_t lo, std::int64_t hi) {
  if (!v) return std::nullopt;
  return std::clamp(*v, lo, hi);
}

// text::cut_scalars limits the length in scalar values, not bytes, so a multi-byte character
// counts once.
std::optional<std::string> cut(const std::optional<std::string>& s, std::size_t scalars) {
  if (!s) return std::nullopt;
  return std::string(text::cut_scalars(*s, scalars));
}

// The value is clamped before multiplying, so the product cannot overflow i64. For example, 25
// gives 25000.0, -3 gives 0.0, and 20,000,000 gives 1e10.
double history_rate(std::int64_t v) {
  return static_cast<double>(std::clamp<std::int64_t>(v, 0, kMaxHistoryRate) * 1000);
}

}  // namespace

// Only an explicit enabled false turns forwarding off. A missing dns, or a dns with enabled
// absent, both count as on.
bool dns_enabled(const Hello& hello) { return !(hello.dns && hello.dns->enabled == false); }

qv::expected<Hello, ProtocolError> parse_hello(std::string_view json) { return decode<Hello>(json, to_hello); }

qv::expected<SharingStatus, ProtocolError> parse_sharing_status(std::string_view json) {
  return decode<SharingStatus>(json, to_sharing_status);
}

qv::expected<PhoneMetrics, ProtocolError> parse_metrics(std::string_view json) {
  return decode<PhoneMetrics>(json, to_metrics);
}

ipc::MetricsFrame sanitize_metrics(const PhoneMetrics& m) {
  // With INT64_MAX as the upper bound, clamping these counts only raises negative values to 0.
  constexpr std::int64_t kMax = INT64_MAX;
  ipc::MetricsFrame f;
  f.carrier = cut(m.carrier, 64);
  f.radio = cut(m.radio, 16);
  f.sharing = m.sharing;
  f.download = rate(m.download);
  f.upload = rate(m.upload);
  f.session_bytes = clamped(m.sessionBytes, 0, kMax);
  f.quality_score = clamped(m.qualityScore, 0, 100);
  f.latency = latency(m.latency);
  f.loss = fraction(m.loss);
  f.battery = fraction(m.battery);
  f.charging = m.charging;
  f.low_power = m.lowPower;
  f.thermal = clamped(m.thermal, 0, 3);
  f.exit_ok = m.exitOK;
  f.exit_latency = latency(m.exitLatency);
  f.connects_ok = clamped(m.connectsOK, 0, kMax);
  f.connects_failed = m.connectsFailed;
  return f;
}

// Resets all three members, so the sample reads as never taken.
void clear_metrics_sample(MetricsSample& sample) {
  sample.frame.reset();
  sample.trail.clear();
  sample.taken_at.reset();
}

void update_metrics_sample(MetricsSample& sample, const PhoneMetrics& metrics,
                           std::chrono::steady_clock::time_point now) {
  // The frame is built first, and taken_at moves to `now` on every call, whether or not the phone
  // is sharing.
  ipc::MetricsFrame frame = sanitize_metrics(metrics);
  sample.taken_at = now;
  // Only an explicit sharing true keeps a trail; false or absent empties it below, though the
  // frame is still stored.
  if (frame.sharing == true) {
    if (metrics.history) {
      const auto& history = *metrics.history;
      // Of the points kept, only the last kTrailLength - 1 stay, leaving room for the current point.
      const std::size_t keep = std::min(history.size(), kTrailLength - 1);
      std::vector<std::optional<ipc::TrailSample>> trail;
      trail.reserve(kTrailLength);
      // For example, a history of 100 points starts at index 41, keeping the last 59 so that the
      // current point makes 60.
      for (std::size_t i = history.size() - keep; i < history.size(); ++i) {
        const auto& point = history[i];
        // A point without exactly two values keeps its place in the trail as a gap.
        if (point.size() == 2) {
          trail.push_back(ipc::TrailSample{history_rate(point[0]), history_rate(point[1])});
        } else {
          trail.push_back(std::nullopt);
        }
      }
      // A record with history replaces the trail entirely; without one, the earlier trail is kept
      // and extended below.
      sample.trail = std::move(trail);
    }
    // The current point comes from the sanitised rates, and becomes a gap if either rate is
    // missing.
    if (frame.download && frame.upload) {
      sample.trail.push_back(ipc::TrailSample{*frame.download, *frame.upload});
    } else {
      sample.trail.push_back(std::nullopt);
    }
    // Only the path without history can overflow. For example, a trail of 60 plus the new point
    // makes 61, and the oldest entry is erased.
    if (sample.trail.size() > kTrailLength) {
      sample.trail.erase(sample.trail.begin(), sample.trail.end() - static_cast<std::ptrdiff_t>(kTrailLength));
    }
  } else {
    sample.trail.clear();
  }
  sample.frame = std::move(frame);
}

}  // namespace qv::phone_api
