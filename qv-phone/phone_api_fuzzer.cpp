// What the companion app sends, taken apart: the input as an HTTP response head and as each JSON record.
// Checks that the parsers hold their promises and that the sanitiser and the metrics sample keep every
// value inside its bounds whatever the record holds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "qv-base/text.h"
#include "qv-phone/phone_api.h"
#include "qv-phone/phone_hello.h"
#include "qv-phone/phone_streams.h"

namespace {

// Printing the promise and aborting makes the fuzzer record the input as a crash.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

// Repeats the bounds that sanitize_metrics promises, independently of its code: 64 and 16 scalar
// values, rates up to 1e12, latencies up to 99999, fractions in [0, 1], quality 0 to 100, thermal
// 0 to 3, and non-negative counts.
void check_frame(const qv::ipc::MetricsFrame& f) {
  // An absent value passes; a present one must be finite and within [lo, hi].
  auto within = [](const std::optional<double>& v, double lo, double hi) {
    return !v || (std::isfinite(*v) && *v >= lo && *v <= hi);
  };
  if (f.carrier && qv::text::count_scalars(*f.carrier) > 64) broken("carrier longer than 64 characters");
  if (f.radio && qv::text::count_scalars(*f.radio) > 16) broken("radio longer than 16 characters");
  if (!within(f.download, 0, 1e12) || !within(f.upload, 0, 1e12)) broken("rate out of bounds");
  if (!within(f.latency, 0, 99'999) || !within(f.exit_latency, 0, 99'999)) broken("latency out of bounds");
  if (!within(f.loss, 0, 1) || !within(f.battery, 0, 1)) broken("fraction out of bounds");
  if (f.quality_score && (*f.quality_score < 0 || *f.quality_score > 100)) broken("quality out of bounds");
  if (f.thermal && (*f.thermal < 0 || *f.thermal > 3)) broken("thermal out of bounds");
  if ((f.session_bytes && *f.session_bytes < 0) || (f.connects_ok && *f.connects_ok < 0)) broken("negative count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // A head the parser accepts must be valid UTF-8 and start with the status-line prefix.
  if (auto head = qv::phone::parse_http_response_head(input)) {
    if (!qv::text::is_valid_utf8(input) || !input.starts_with("HTTP/1.1 ")) broken("head accepted without its form");
  }

  if (auto hello = qv::phone_api::parse_hello(input)) {
    // A hello that passes the compatibility check must carry a UUID as its sessionID.
    if (qv::phone::check_phone_compatibility(*hello) && !qv::phone::is_uuid(hello->sessionID)) {
      broken("compatible without a UUID session");
    }
    // Whatever version and session text the hello carries, the built request must still end with
    // its blank line.
    const std::string request = qv::phone::build_watch_request(hello->sessionID, hello->version, std::nullopt);
    if (!request.ends_with("\r\n\r\n")) broken("watch request without its blank line");
  }

  if (auto status = qv::phone_api::parse_sharing_status(input)) {
    qv::phone::StatusSequence seq;
    // On a fresh sequence, accepting the status must record its instance. Offering the same status
    // again must then be refused.
    const bool first = qv::phone::check_status_sequence(seq, *status).has_value();
    if (first != seq.instance.has_value()) broken("sequence state out of step");
    if (first && qv::phone::check_status_sequence(seq, *status)) broken("same revision accepted twice");
  }

  if (auto metrics = qv::phone_api::parse_metrics(input)) {
    check_frame(qv::phone_api::sanitize_metrics(*metrics));
    qv::phone_api::MetricsSample sample;
    const auto now = std::chrono::steady_clock::now();
    qv::phone_api::update_metrics_sample(sample, *metrics, now);
    // The second call runs the path that extends an existing trail, so the length bound is checked
    // after growth as well as after a rebuild.
    qv::phone_api::update_metrics_sample(sample, *metrics, now);
    if (sample.trail.size() > qv::phone_api::kTrailLength) broken("trail longer than 60");
    if (!sample.frame || sample.taken_at != now) broken("sample not stored");
    // Every point that is not a gap must hold finite rates.
    for (const auto& point : sample.trail) {
      if (point && !(std::isfinite(point->download) && std::isfinite(point->upload))) broken("trail point not finite");
    }
  }
  return 0;
}
