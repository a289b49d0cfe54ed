/*
 * Tests the phone_api decoders for the hello, sharing-status and metrics records, and the
 * sanitizing and sample helpers built on them. Each decoder accepts a JSON object keyed by field
 * name or a positional array, and the tests cover both forms, the defaults for missing metrics
 * keys, and the exact text of each refusal with its path. Small helpers build inputs such as deep
 * nesting or arrays of nulls, and turn a result into one comparable message. The sanitize tests
 * pin the clamping and dropping rule of each frame field. The sample tests drive
 * update_metrics_sample from a fixed steady-clock start and check how its 60-entry trail is
 * rebuilt or appended.
 */
#include "qv-phone/phone_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace qv::phone_api;
using qv::ProtocolError;

// The message of a JSON decoding failure, or "ok".
template <class R>
std::string failure(const R& r) {
  // Success collapses to "ok", so a parse that should have failed shows as a plain mismatch
  // instead of reaching error() on a value.
  if (r) return "ok";
  // Only the Json kind carries the decoder's message; any other kind gets a prefix so it can never
  // equal an expected JSON text.
  const auto* json = std::get_if<ProtocolError::Json>(&r.error().kind());
  return json ? json->text : "not a json error: " + r.error().text();
}

// Gives `levels` opening brackets, then as many closing ones: 3 gives "[[[]]]", used to probe the
// nesting limit.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A JSON array of `n` nulls.
std::string nulls(int n) {
  std::string s = "[";
  // The comma goes before every element but the first, so 3 gives "[null,null,null]".
  for (int i = 0; i < n; ++i) s += i ? ",null" : "null";
  return s + "]";
}

// A valid hello in object form with its closing brace left off, so tests can append further
// members and close it themselves.
constexpr const char* kHello =
    R"({"service":"Tarnoplex","protocolVersion":1,"version":"2.3.0","sessionID":"S","capabilities":["a","b"])";

TEST(PhoneApiHello, ObjectFormWithDefaults) {
  // Unknown members are skipped, even when nested.
  const auto h = parse_hello(std::string(kHello) + R"(,"extra":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(h) << failure(h);
  EXPECT_EQ(h->service, "Tarnoplex");
  EXPECT_EQ(h->protocolVersion, 1);
  EXPECT_EQ(h->version, "2.3.0");
  EXPECT_EQ(h->sessionID, "S");
  EXPECT_EQ(h->capabilities, (std::vector<std::string>{"a", "b"}));
  // A hello without dns has no dns record, yet dns_enabled still answers true, so absence counts
  // as enabled.
  EXPECT_FALSE(h->dns);
  EXPECT_TRUE(dns_enabled(*h));
  // An explicit null dns decodes the same as leaving the member out.
  EXPECT_EQ(parse_hello(std::string(kHello) + R"(,"dns":null})"), h);

  const auto with_dns = parse_hello(std::string(kHello) + R"(,"dns":{"endpoint":"e","cacheEnabled":false}})");
  ASSERT_TRUE(with_dns) << failure(with_dns);
  // An omitted enabled flag stays empty, and dns_enabled treats empty as true.
  EXPECT_EQ(with_dns->dns, (HelloDns{std::nullopt, "e", false}));
  EXPECT_TRUE(dns_enabled(*with_dns));
  const auto off = parse_hello(std::string(kHello) + R"(,"dns":{"enabled":false,"endpoint":"e","cacheEnabled":true}})");
  ASSERT_TRUE(off) << failure(off);
  // Only an explicit false turns DNS off.
  EXPECT_FALSE(dns_enabled(*off));
}

TEST(PhoneApiHello, ArrayForm) {
  // Positional order is service, protocolVersion, version, sessionID, capabilities, dns; the dns
  // array is enabled, endpoint, cacheEnabled.
  const auto h = parse_hello(R"(["Tarnoplex",1,"v","S",["socks5-tcp"],[true,"e",true]])");
  ASSERT_TRUE(h) << failure(h);
  EXPECT_EQ(h->dns, (HelloDns{true, "e", true}));
  EXPECT_EQ(h->capabilities, std::vector<std::string>{"socks5-tcp"});
  // A null in the sixth slot gives no dns record.
  const auto no_dns = parse_hello(R"(["Tarnoplex",1,"v","S",[],null])");
  ASSERT_TRUE(no_dns) << failure(no_dns);
  EXPECT_FALSE(no_dns->dns);
}

// Every refusal names the problem and where it lies.
TEST(PhoneApiDecode, Refusals) {
  // Each case holds the decoder's failure text, computed when the array is built, beside the
  // expected text.
  struct Case {
    std::string name;
    std::string result;
    std::string expected;
  };
  // All required status members except version, without braces, so cases can add members before
  // closing.
  const std::string full_status =
      R"("service":"Quorvanta-status","instance":"i","revision":5,"running":true,"starting":false,)"
      R"("background":false,"dnsEnabled":true)";
  // Paths use dots for members and brackets for indexes; 2^64 is reported as the floating point it
  // was read as; a repeated member is refused even if its values agree.
  const Case cases[] = {
      {"hello without sessionID",
       failure(parse_hello(R"({"service":"T","protocolVersion":1,"version":"v","capabilities":[]})")),
       "missing field `sessionID`"},
      {"protocolVersion 1.0",
       failure(parse_hello(R"({"service":"T","protocolVersion":1.0,"version":"v","sessionID":"S","capabilities":[]})")),
       "invalid type: floating point `1.0`, expected i64 at protocolVersion"},
      {"dns without endpoint", failure(parse_hello(std::string(kHello) + R"(,"dns":{"cacheEnabled":true}})")),
       "missing field `endpoint` at dns"},
      {"dns enabled as text",
       failure(parse_hello(std::string(kHello) + R"(,"dns":{"enabled":"yes","endpoint":"e","cacheEnabled":true}})")),
       "invalid type: string \"yes\", expected a boolean at dns.enabled"},
      {"capability not text", failure(parse_hello(R"(["T",1,"v","S",["a",7],null])")),
       "invalid type: integer `7`, expected a string at capabilities[1]"},
      {"hello array of five", failure(parse_hello(R"(["T",1,"v","S",[]])")),
       "invalid length 5, expected struct Hello with 6 elements"},
      {"hello array of seven", failure(parse_hello(R"(["T",1,"v","S",[],null,1])")),
       "invalid length 7, expected struct Hello with 6 elements"},
      {"dns array of two", failure(parse_hello(R"(["T",1,"v","S",[],[true,"e"]])")),
       "invalid length 2, expected struct HelloDns with 3 elements at dns"},
      {"hello as text", failure(parse_hello(R"("hello")")), "invalid type: string \"hello\", expected struct Hello"},
      {"dns as number", failure(parse_hello(std::string(kHello) + R"(,"dns":3})")),
       "invalid type: integer `3`, expected struct HelloDns at dns"},
      {"required field null", failure(parse_hello(R"({"service":null})")),
       "invalid type: null, expected a string at service"},
      {"revision twice", failure(parse_sharing_status("{" + full_status + R"(,"version":1,"revision":-1})")),
       "duplicate field `revision`"},
      {"negative revision",
       failure(parse_sharing_status(
           R"({"service":"s","version":1,"instance":"i","revision":-1,"running":true,"starting":false,)"
           R"("background":false,"dnsEnabled":true})")),
       "invalid value: integer `-1`, expected u64 at revision"},
      {"revision 2^64", failure(parse_sharing_status(R"(["s",1,"i",18446744073709551616,true,true,true,true])")),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at revision"},
      {"version twice", failure(parse_sharing_status("{" + full_status + R"(,"version":1,"version":1})")),
       "duplicate field `version`"},
      {"status array of seven", failure(parse_sharing_status(R"(["s",1,"i",5,true,true,true])")),
       "invalid length 7, expected struct SharingStatus with 8 elements"},
      {"status as null", failure(parse_sharing_status("null")), "invalid type: null, expected struct SharingStatus"},
      {"i64 above range", failure(parse_metrics(R"({"sessionBytes":9223372036854775808})")),
       "invalid value: integer `9223372036854775808`, expected i64 at sessionBytes"},
      {"metrics service null", failure(parse_metrics(R"({"service":null})")),
       "invalid type: null, expected a string at service"},
      {"metrics as number", failure(parse_metrics("5")), "invalid type: integer `5`, expected struct PhoneMetrics"},
      {"metrics array too long", failure(parse_metrics(nulls(21))),
       "invalid length 21, expected struct PhoneMetrics with 20 elements"},
      {"history point not integers", failure(parse_metrics(R"({"history":[[1,2],[3,4.5]]})")),
       "invalid type: floating point `4.5`, expected i64 at history[1][1]"},
      {"history not a list", failure(parse_metrics(R"({"history":{}})")),
       "invalid type: map, expected a sequence at history"},
      {"failed count not integer", failure(parse_metrics(R"({"connectsFailed":{"dns":true}})")),
       "invalid type: boolean `true`, expected i64 at connectsFailed.dns"},
      {"download as text", failure(parse_metrics(R"({"download":"fast"})")),
       "invalid type: string \"fast\", expected f64 at download"},
  };
  // The case name is streamed only on a mismatch and tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(PhoneApiDecode, WhiteSpaceAndDepthLimits) {
  // Only whitespace may follow the value; the offset of the first other byte is reported, 3 for
  // the x in "{} x".
  EXPECT_EQ(failure(parse_metrics("{} x")), "trailing characters at byte 3");
  // Space, tab, CR and LF are accepted on both sides of the value.
  EXPECT_TRUE(parse_metrics("{}\r\n"));
  EXPECT_TRUE(parse_metrics(" \t{}\n \r"));
  // The record is the first level; 127 in all are accepted.
  EXPECT_TRUE(parse_metrics(R"({"x":)" + nested_arrays(126) + "}"));
  // One more array makes 128 levels, which is refused.
  EXPECT_FALSE(parse_metrics(R"({"x":)" + nested_arrays(127) + "}"));
  // Empty input and a second value are refused as well.
  EXPECT_FALSE(parse_metrics(""));
  EXPECT_FALSE(parse_metrics("{} {}"));
}

TEST(PhoneApiSharingStatus, Decodes) {
  // Members may come in any order, and unknown ones are skipped.
  const auto s = parse_sharing_status(
      R"({"dnsEnabled":false,"service":"Quorvanta-status","version":1,"instance":"i","revision":18446744073709551615,)"
      R"("running":true,"starting":false,"background":true,"unknown":[1]})");
  ASSERT_TRUE(s) << failure(s);
  // The revision takes the full u64 range; the expected record lists fields in positional order,
  // with dnsEnabled last.
  EXPECT_EQ(*s, (SharingStatus{"Quorvanta-status", 1, "i", std::numeric_limits<std::uint64_t>::max(), true, false, true,
                               false}));
  // Positional status has eight slots: service, version, instance, revision, running, starting,
  // background, dnsEnabled.
  const auto a = parse_sharing_status(R"(["Quorvanta-status",1,"i",0,false,true,false,true])");
  ASSERT_TRUE(a) << failure(a);
  EXPECT_EQ(a->revision, 0u);
  EXPECT_TRUE(a->starting);
  EXPECT_TRUE(a->dnsEnabled);
}

TEST(PhoneApiMetrics, MissingKeysTakeDefaults) {
  const PhoneMetrics empty{};
  // A record with no keys and an empty array both give a default-constructed record.
  EXPECT_EQ(parse_metrics("{}"), empty);
  EXPECT_EQ(parse_metrics("[]"), empty);
  // carrier and history take null as absent, whereas a null service is refused in the refusal
  // cases, so only some fields accept null.
  EXPECT_EQ(parse_metrics(R"({"carrier":null,"history":null,"other":{"a":1}})"), empty);

  // A short array fills the first six positions (service, version, carrier, radio, sharing,
  // download); the rest keep their defaults.
  const auto partial = parse_metrics(R"(["Quorvanta-metrics",1,"Tel",null,true,-9223372036854775808])");
  ASSERT_TRUE(partial) << failure(partial);
  EXPECT_EQ(partial->service, "Quorvanta-metrics");
  EXPECT_EQ(partial->version, 1);
  EXPECT_EQ(partial->carrier, "Tel");
  EXPECT_FALSE(partial->radio);
  EXPECT_EQ(partial->sharing, true);
  EXPECT_EQ(partial->download, -9223372036854775808.0);  // number fields take integers
  EXPECT_FALSE(partial->history);

  const auto full =
      parse_metrics(R"({"service":"Quorvanta-metrics","version":1,"sessionBytes":9223372036854775807,"loss":1e-3,)"
                    R"("connectsFailed":{"b":2,"a":1,"b":3},"history":[[1,2],[],[3]]})");
  ASSERT_TRUE(full) << failure(full);
  EXPECT_EQ(full->sessionBytes, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(full->loss, 1e-3);
  // The map compares sorted by key: "a" first although "b" came first.
  EXPECT_EQ(full->connectsFailed, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(full->history, (std::vector<std::vector<std::int64_t>>{{1, 2}, {}, {3}}));
}

TEST(PhoneApiSanitize, FieldRules) {
  PhoneMetrics m;
  std::string carrier;
  // 50 one-byte and 50 two-byte characters alternating, 150 bytes in all.
  for (int i = 0; i < 100; ++i) carrier += i % 2 ? "\xC3\xA4" : "x";  // characters of one and two bytes
  m.carrier = carrier;
  m.radio = "5G-NR-Standalone-Extra";
  m.sharing = false;
  m.download = -5;
  m.upload = 2e12;
  m.sessionBytes = -1;
  m.qualityScore = 250;
  m.latency = -0.0;
  m.loss = 1.5;
  m.battery = -0.25;
  m.thermal = 7;
  m.exitLatency = 1e6;
  m.connectsOK = -3;
  m.connectsFailed = std::map<std::string, std::int64_t>{{"b", 2}, {"a", -1}};
  m.history = {{1, 2}};
  const qv::ipc::MetricsFrame f = sanitize_metrics(m);

  std::string first64;
  // The carrier is cut to 64 characters, not bytes, so no two-byte character is split: 96 bytes
  // here.
  for (int i = 0; i < 64; ++i) first64 += i % 2 ? "\xC3\xA4" : "x";
  EXPECT_EQ(f.carrier, first64);
  // radio is cut to 16 characters, which "5G-NR-Standalone" has exactly.
  EXPECT_EQ(f.radio, "5G-NR-Standalone");
  EXPECT_EQ(f.sharing, false);
  // Each field below was set just past its rule: -5 and 2e12 clamp to 0 and 1e12, -1 to 0, 250 to
  // 100, 1.5 to 1, -0.25 to 0, 7 to 3, 1e6 to 99'999 and -3 to 0.
  EXPECT_EQ(f.download, 0.0);
  EXPECT_EQ(f.upload, 1e12);
  EXPECT_EQ(f.session_bytes, 0);
  EXPECT_EQ(f.quality_score, 100);
  ASSERT_TRUE(f.latency);
  EXPECT_TRUE(std::signbit(*f.latency));  // -0.0 is not below zero and stays as it is
  EXPECT_EQ(f.loss, 1.0);
  EXPECT_EQ(f.battery, 0.0);
  EXPECT_FALSE(f.charging);
  EXPECT_EQ(f.thermal, 3);
  EXPECT_EQ(f.exit_latency, 99'999.0);
  EXPECT_EQ(f.connects_ok, 0);
  ASSERT_TRUE(f.connects_failed);
  // The map comes through with its entries, the lowest key first.
  EXPECT_EQ(f.connects_failed->begin()->first, "a");
  EXPECT_EQ(f.connects_failed->begin()->second, -1);  // counts are not touched

  // Values outside the rules leave fields absent; the rest pass unchanged.
  PhoneMetrics odd;
  // Non-finite values and negative latencies drop the field instead of clamping, while negative
  // integers still clamp to 0.
  const double inf = std::numeric_limits<double>::infinity();
  odd.download = std::nan("");
  odd.upload = inf;
  odd.latency = -1;
  odd.exitLatency = -inf;
  odd.loss = std::nan("");
  odd.battery = inf;
  odd.qualityScore = -3;
  odd.thermal = -1;
  odd.sessionBytes = 12;
  const qv::ipc::MetricsFrame g = sanitize_metrics(odd);
  EXPECT_FALSE(g.download);
  EXPECT_FALSE(g.upload);
  EXPECT_FALSE(g.latency);
  EXPECT_FALSE(g.exit_latency);
  EXPECT_FALSE(g.loss);
  EXPECT_FALSE(g.battery);
  EXPECT_EQ(g.quality_score, 0);
  EXPECT_EQ(g.thermal, 0);
  EXPECT_EQ(g.session_bytes, 12);
  EXPECT_FALSE(g.carrier);
  EXPECT_FALSE(g.connects_failed);
  // A default record gives a default frame, so absent fields stay absent.
  EXPECT_EQ(sanitize_metrics(PhoneMetrics{}), qv::ipc::MetricsFrame{});
}

// A fresh sample per test, with t0 at 100 s on the steady clock.
class PhoneApiSample : public ::testing::Test {
 protected:
  // A record that is sharing with the given rates; only such records feed the trail.
  static PhoneMetrics sharing(std::optional<double> down, std::optional<double> up) {
    PhoneMetrics m;
    m.sharing = true;
    m.download = down;
    m.upload = up;
    return m;
  }
  MetricsSample sample;
  const std::chrono::steady_clock::time_point t0{std::chrono::seconds(100)};
};

TEST_F(PhoneApiSample, HistoryRebuildsTheTrail) {
  PhoneMetrics m = sharing(7, 8);
  m.history.emplace();
  // 100 history points, point i being (i, 2i).
  for (std::int64_t i = 0; i < 100; ++i) m.history->push_back({i, 2 * i});
  (*m.history)[98] = {5};
  (*m.history)[97] = {1, 2, 3};
  (*m.history)[96] = {-3, 20'000'000};
  // History values are scaled by 1000 and clamped: point 96's -3 becomes 0 and 20'000'000 becomes
  // 10'000'000'000 rather than 2e10; points with other than two values become empty entries.
  update_metrics_sample(sample, m, t0);

  // 100 points plus the current one make 101; the latest 60 are kept, so points 41 to 99 fill 59
  // slots and the current rates the last.
  ASSERT_EQ(sample.trail.size(), 60u);
  EXPECT_EQ(sample.trail.front(), (qv::ipc::TrailSample{41'000, 82'000}));  // points 41..99, then the current
  EXPECT_EQ(sample.trail[55], (qv::ipc::TrailSample{0, 10'000'000'000}));
  EXPECT_FALSE(sample.trail[56]);
  EXPECT_FALSE(sample.trail[57]);
  EXPECT_EQ(sample.trail[58], (qv::ipc::TrailSample{99'000, 198'000}));
  // The current point is not scaled: 7 and 8 stay as given.
  EXPECT_EQ(sample.trail[59], (qv::ipc::TrailSample{7, 8}));
  EXPECT_EQ(sample.taken_at, t0);
  // frame holds the sanitized form of the latest record.
  EXPECT_EQ(sample.frame, sanitize_metrics(m));

  // An empty history also replaces the trail; a current point without both rates is an empty entry.
  PhoneMetrics next = sharing(1, std::nullopt);
  next.history.emplace();
  update_metrics_sample(sample, next, t0 + std::chrono::seconds(1));
  ASSERT_EQ(sample.trail.size(), 1u);
  EXPECT_FALSE(sample.trail[0]);
}

TEST_F(PhoneApiSample, WithoutHistoryPointsAppendUpToSixty) {
  // Without history each update appends one point; the 61st drops the first, and upload -1 becomes
  // 0.
  for (int i = 0; i < 61; ++i) update_metrics_sample(sample, sharing(i, -1), t0 + std::chrono::seconds(i));
  ASSERT_EQ(sample.trail.size(), 60u);
  EXPECT_EQ(sample.trail.front(), (qv::ipc::TrailSample{1, 0}));
  EXPECT_EQ(sample.trail.back(), (qv::ipc::TrailSample{60, 0}));
  // taken_at follows the latest update.
  EXPECT_EQ(sample.taken_at, t0 + std::chrono::seconds(60));

  // Not sharing (or not saying): the trail empties while the frame is still replaced.
  PhoneMetrics quiet;
  // sharing is left absent here.
  quiet.carrier = "Tel";
  update_metrics_sample(sample, quiet, t0 + std::chrono::seconds(61));
  EXPECT_TRUE(sample.trail.empty());
  ASSERT_TRUE(sample.frame);
  EXPECT_EQ(sample.frame->carrier, "Tel");

  // Clearing returns the sample to its default state.
  clear_metrics_sample(sample);
  EXPECT_EQ(sample, MetricsSample{});
}

}  // namespace
