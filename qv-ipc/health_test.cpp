/*
 * Pins down the exact bytes and decoding rules of health records. Golden lines cover every event
 * kind, and each is checked both ways. Other cases list inputs that still decode and lines that
 * must fail with a given error kind. Further tests cover non-finite loss, reading a mixed history
 * file line by line, the two rounding helpers, and the encoding of summary and day-start records.
 * Small builders make events at kT0 so that expected lines differ only where a case differs.
 */
#include "qv-ipc/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace qv::ipc;
using namespace std::chrono_literals;
using K = DecodeErrorKind;

const Timestamp kT0 = Timestamp(1740816902s);  // 2025-03-01T08:15:02Z

// Sets only the four probes and computer_version, so its golden encoding shows exactly those five
// keys.
HealthSnapshot states_only() {
  HealthSnapshot s;
  s.channel = ProbeStatus::Failed;
  s.phone_exit = ProbeStatus::Ok;
  s.tunnel = ProbeStatus::Ok;
  s.connections = ProbeStatus::Unknown;
  s.computer_version = "1.0.0";
  return s;
}

// Every field is set. A negative latency, a negative count and a non-ASCII reason show that values
// pass through unchecked. The map sorts reasons by bytes, so "Refused" comes before "timeout",
// which comes before "é".
HealthSnapshot full() {
  HealthSnapshot s = states_only();
  s.channel_rtt = 13;
  s.phone_latency = -4;
  s.phone_loss = 0.25;
  s.connects_failed = std::map<std::string, std::int64_t>{{"timeout", 3}, {"Refused", 1}, {"é", -1}};
  s.radio = "LTE";
  s.thermal = 2;
  s.phone_version = "2.1";
  return s;
}

// Every optional member starts empty.
HealthEvent event(Timestamp t, EventKind kind) { return HealthEvent{t, kind, {}, {}, {}, {}, {}}; }

// Always cause PhoneNetwork at kT0; only phase, snapshot and duration vary.
HealthEvent issue(IssuePhase phase, std::optional<HealthSnapshot> snapshot, std::optional<std::int64_t> duration) {
  HealthEvent e = event(kT0, EventKind::Issue);
  e.cause = IssueCause::PhoneNetwork;
  e.phase = phase;
  e.snapshot = std::move(snapshot);
  e.duration = duration;
  return e;
}

HealthEvent with_detail(EventKind kind, std::string detail) {
  HealthEvent e = event(kT0, kind);
  e.detail = std::move(detail);
  return e;
}

// Fractions are written with trailing zeros dropped: 250 ms becomes ".25", 1 ns needs all nine
// digits, and -500 ms before the epoch is "1969-12-31T23:59:59.5Z".
TEST(HealthEvent, EveryKindRoundTripsThroughItsGoldenLine) {
  const std::vector<std::pair<HealthEvent, std::string>> cases = {
      {event(kT0, EventKind::ServiceStarted), R"({"t":"2025-03-01T08:15:02Z","kind":"serviceStarted"})"},
      {issue(IssuePhase::Start, states_only(), {}),
       R"({"t":"2025-03-01T08:15:02Z","kind":"issue","cause":"phoneNetwork","phase":"start","snapshot":)"
       R"({"channel":"failed","phoneExit":"ok","tunnel":"ok","connections":"unknown","computerVersion":"1.0.0"}})"},
      {issue(IssuePhase::Escalate, full(), {}),
       R"({"t":"2025-03-01T08:15:02Z","kind":"issue","cause":"phoneNetwork","phase":"escalate","snapshot":)"
       R"({"channel":"failed","phoneExit":"ok","tunnel":"ok","connections":"unknown","channelRTT":13,)"
       R"("phoneLatency":-4,"phoneLoss":0.25,"connectsFailed":{"Refused":1,"timeout":3,"é":-1},"radio":"LTE",)"
       R"("thermal":2,"computerVersion":"1.0.0","phoneVersion":"2.1"}})"},
      {issue(IssuePhase::End, {}, 2),
       R"({"t":"2025-03-01T08:15:02Z","kind":"issue","cause":"phoneNetwork","phase":"end","duration":2})"},
      {issue(IssuePhase::Start, HealthSnapshot{}, {}),
       R"({"t":"2025-03-01T08:15:02Z","kind":"issue","cause":"phoneNetwork","phase":"start","snapshot":{}})"},
      {with_detail(EventKind::TunnelStarted, "session 6F9619FF"),
       R"({"t":"2025-03-01T08:15:02Z","kind":"tunnelStarted","detail":"session 6F9619FF"})"},
      {with_detail(EventKind::TunnelStopped, "released noExit"),
       R"({"t":"2025-03-01T08:15:02Z","kind":"tunnelStopped","detail":"released noExit"})"},
      {event(kT0 + 250ms, EventKind::UsbAttached), R"({"t":"2025-03-01T08:15:02.25Z","kind":"usbAttached"})"},
      {event(kT0 + 120ms, EventKind::UsbDetached), R"({"t":"2025-03-01T08:15:02.12Z","kind":"usbDetached"})"},
      {with_detail(EventKind::VersionChanged, "1.0.0 | 2.0 → 1.0.0 | 2.1"),
       R"({"t":"2025-03-01T08:15:02Z","kind":"versionChanged","detail":"1.0.0 | 2.0 → 1.0.0 | 2.1"})"},
      {event(kT0 + 1ns, EventKind::BypassUnavailable),
       R"({"t":"2025-03-01T08:15:02.000000001Z","kind":"bypassUnavailable"})"},
      {event(kT0 + 999999999ns, EventKind::BypassUpdateFailed),
       R"({"t":"2025-03-01T08:15:02.999999999Z","kind":"bypassUpdateFailed"})"},
      {event(Timestamp(-500ms), EventKind::DnsNotAuthorized),
       R"({"t":"1969-12-31T23:59:59.5Z","kind":"dnsNotAuthorized"})"},
      {event(Timestamp(0s), EventKind::StrictDnsUnavailable),
       R"({"t":"1970-01-01T00:00:00Z","kind":"strictDnsUnavailable"})"},
      {with_detail(EventKind::Unknown, "a \"q\"\n"),
       R"({"t":"2025-03-01T08:15:02Z","kind":"unknown","detail":"a \"q\"\n"})"},
  };
  // Each case is checked three ways: the file serializer and the writer-based one must give the
  // same bytes, and parsing those bytes must give back an equal event.
  for (const auto& [e, line] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(serialize_health_event_file(e), line);
    std::string via_writer;
    qv::json::Writer w(via_writer);
    serialize_health_event(w, e);
    EXPECT_EQ(via_writer, line);
    const auto back = parse_health_event(line);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, e);
  }
}

// Inputs that differ from the golden form but must still decode. Kind names are matched
// case-sensitively, yet a mismatch such as "Issue" is not an error: it reads as Unknown. Keys may
// come in any order, surrounding whitespace and "\r" are allowed, null equals absent, and unknown
// keys are skipped at any depth.
TEST(HealthEvent, LenientForms) {
  HealthEvent later_kind = event(kT0, EventKind::Unknown);
  HealthEvent loss_only = issue(IssuePhase::Start, HealthSnapshot{}, {});
  // A loss of 0 is present and distinct from an absent loss.
  loss_only.snapshot->phone_loss = 0.0;
  const std::vector<std::pair<std::string, HealthEvent>> cases = {
      // Kinds of a newer version read as unknown.
      {R"({"t":"2025-03-01T08:15:02Z","kind":"phoneRebooted"})", later_kind},
      {R"({"t":"2025-03-01T08:15:02Z","kind":"Issue"})", later_kind},
      {" {\"kind\":\"serviceStarted\",\"t\":\"2025-03-01T08:15:02Z\"}\r", event(kT0, EventKind::ServiceStarted)},
      {R"({"t":"2025-03-01T08:15:02Z","kind":"serviceStarted","cause":null,"phase":null,"duration":null,)"
       R"("snapshot":null,"detail":null})",
       event(kT0, EventKind::ServiceStarted)},
      {R"({"t":"2025-03-01T08:15:02Z","kind":"serviceStarted","n":1,"a":[1,{"b":null}],"o":{"x":{"y":[]}},)"
       R"("z":null,"s":"x","f":1.5})",
       event(kT0, EventKind::ServiceStarted)},
      {R"({"t":"2025-03-01T08:15:02Z","kind":"issue","cause":"phoneNetwork","phase":"start",)"
       R"("snapshot":{"phoneLoss":0,"channel":null,"future":{"deep":[1,2]},"radio":null}})",
       loss_only},
      // Any offset; lower-case separators; digits past nanoseconds are cut.
      {R"({"t":"2025-03-01T09:15:02+01:00","kind":"serviceStarted"})", event(kT0, EventKind::ServiceStarted)},
      {R"({"t":"2025-03-01T03:45:02.25-04:30","kind":"serviceStarted"})",
       event(kT0 + 250ms, EventKind::ServiceStarted)},
      {R"({"t":"2025-03-01t08:15:02z","kind":"serviceStarted"})", event(kT0, EventKind::ServiceStarted)},
      {R"({"t":"2025-03-01T08:15:02.1234567899Z","kind":"serviceStarted"})",
       event(kT0 + 123456789ns, EventKind::ServiceStarted)},
      {R"({"t":"2025-03-02T00:00:00-00:00","kind":"serviceStarted"})",
       event(Timestamp(1740873600s), EventKind::ServiceStarted)},
  };
  // Offsets are folded into UTC: 09:15:02+01:00 is 08:15:02Z and 03:45:02.25-04:30 is
  // 08:15:02.25Z. A fraction of ".1234567899" is cut, not rounded, to 123,456,789 ns.
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    const auto got = parse_health_event(line);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, want);
  }
  // Any year reads, and writes back as it was read.
  for (const std::string line : {R"({"t":"9999-12-31T23:59:59Z","kind":"serviceStarted"})",
                                 R"({"t":"0001-01-01T00:00:00.5Z","kind":"serviceStarted"})"}) {
    const auto got = parse_health_event(line);
    ASSERT_TRUE(got.has_value()) << line;
    EXPECT_EQ(serialize_health_event_file(*got), line);
  }
  // An unknown kind is written back as "unknown".
  EXPECT_EQ(serialize_health_event_file(*parse_health_event(cases[0].first)),
            R"({"t":"2025-03-01T08:15:02Z","kind":"unknown"})");
}

// Notable cases: a repeated unknown key still rejects the line, and a cause differs from a kind in
// failing on an unknown name. 2^63 does not fit a 64-bit integer, so it is an invalid value rather
// than a type error. A time without offset, 29 February of a non-leap year, hour 24, an empty
// fraction, an offset without a colon and a trailing space are all invalid values. An incomplete
// UTF-8 sequence fails even though its kind would otherwise read as Unknown.
TEST(HealthEvent, RejectedLines) {
  const std::string t = R"("t":"2025-03-01T08:15:02Z")";
  const std::vector<std::pair<std::string, DecodeErrorKind>> cases = {
      {"", K::EndOfInput},
      {" \r", K::EndOfInput},
      {R"({"t":"2025-03-01T08:15:02Z","kind":"serviceStar)", K::EndOfInput},
      {"{" + t + R"(,"kind":"serviceStarted"} x)", K::TrailingCharacters},
      {"{" + t + R"(,"kind":"serviceStarted"}{})", K::TrailingCharacters},
      {"not json", K::Syntax},
      {R"({"kind":"serviceStarted"})", K::MissingField},
      {"{" + t + "}", K::MissingField},
      {"{" + t + R"(,"kind":"serviceStarted","kind":"usbAttached"})", K::DuplicateField},
      {"{" + t + "," + t + R"(,"kind":"serviceStarted"})", K::DuplicateField},
      {"{" + t + R"(,"kind":"serviceStarted","x":1,"x":1})", K::DuplicateField},
      {R"({"t":null,"kind":"serviceStarted"})", K::InvalidType},
      {R"({"t":1740816902,"kind":"serviceStarted"})", K::InvalidType},
      {"{" + t + R"(,"kind":null})", K::InvalidType},
      {"{" + t + R"(,"kind":6})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","cause":"battery"})", K::UnknownVariant},
      {"{" + t + R"(,"kind":"issue","cause":"Channel"})", K::UnknownVariant},
      {"{" + t + R"(,"kind":"issue","cause":0})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","phase":"middle"})", K::UnknownVariant},
      {"{" + t + R"(,"kind":"issue","snapshot":{"channel":"broken"}})", K::UnknownVariant},
      {"{" + t + R"(,"kind":"issue","snapshot":{"tunnel":"ok","tunnel":"ok"}})", K::DuplicateField},
      {"{" + t + R"(,"kind":"issue","snapshot":[]})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","snapshot":{"channelRTT":1.5}})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","snapshot":{"thermal":"2"}})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","snapshot":{"phoneLoss":"0.1"}})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","snapshot":{"radio":5}})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","snapshot":{"connectsFailed":{"a":1.5}}})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","snapshot":{"connectsFailed":{"a":1,"a":2}}})", K::DuplicateField},
      {"{" + t + R"(,"kind":"issue","snapshot":{"connectsFailed":[]}})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","duration":1.0})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","duration":"1"})", K::InvalidType},
      {"{" + t + R"(,"kind":"issue","duration":9223372036854775808})", K::InvalidValue},
      {"{" + t + R"(,"kind":"tunnelStarted","detail":7})", K::InvalidType},
      {R"(["2025-03-01T08:15:02Z","serviceStarted"])", K::InvalidType},
      {R"("serviceStarted")", K::InvalidType},
      {R"({"t":"2025-03-01T08:15:02","kind":"serviceStarted"})", K::InvalidValue},
      {R"({"t":"2025-02-29T08:15:02Z","kind":"serviceStarted"})", K::InvalidValue},
      {R"({"t":"2025-03-01T24:00:00Z","kind":"serviceStarted"})", K::InvalidValue},
      {R"({"t":"2025-03-01T08:15:02.Z","kind":"serviceStarted"})", K::InvalidValue},
      {R"({"t":"2025-03-01T08:15:02+0100","kind":"serviceStarted"})", K::InvalidValue},
      {R"({"t":"2025-03-01T08:15:02Z ","kind":"serviceStarted"})", K::InvalidValue},
      {"{\"t\":\"2025-03-01T08:15:02Z\",\"kind\":\"x\",\"detail\":\"\xc3\"}", K::InvalidUtf8},
  };
  for (const auto& [line, kind] : cases) {
    SCOPED_TRACE(line);
    const auto got = parse_health_event(line);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, kind) << got.error().message;
  }
}

// NaN and infinity are both written as "phoneLoss":null, which reads back as absent; that is why
// the decoded snapshot is compared with an empty one rather than with the event written.
TEST(HealthEvent, NonFiniteLossIsWrittenAsNullAndReadsBackAbsent) {
  for (const double loss : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    HealthEvent e = issue(IssuePhase::Start, HealthSnapshot{}, {});
    e.snapshot->phone_loss = loss;
    const std::string line = serialize_health_event_file(e);
    EXPECT_EQ(line, R"({"t":"2025-03-01T08:15:02Z","kind":"issue","cause":"phoneNetwork","phase":"start",)"
                    R"("snapshot":{"phoneLoss":null}})");
    const auto back = parse_health_event(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->snapshot, HealthSnapshot{});
  }
}

// Splitting at "\n" leaves "\r" on one line, which decoding accepts as whitespace. The empty line,
// the unknown cause, the object without t, the garbage and the truncated line are all dropped. The
// "teleported" line is kept as Unknown with its extra key ignored, so five events remain.
TEST(HealthEvent, HistoryFileKeepsOnlyTheLinesThatDecode) {
  // Good lines, damaged ones and lines from elsewhere, as a day file may hold them.
  const std::string file = R"({"t":"2025-03-01T08:00:00Z","kind":"serviceStarted"})"
                           "\n"
                           "\n"
                           R"({"t":"2025-03-01T08:00:01Z","kind":"usbAttached"})"
                           "\r\n"
                           R"({"t":"2025-03-01T08:00:02Z","kind":"issue","cause":"solarFlare","phase":"start"})"
                           "\n"
                           R"({"hello":"world"})"
                           "\n"
                           "garbage \x01\xff\n"
                           R"({"t":"2025-03-01T08:00:03Z","kind":"teleported","future":[1,2,3]})"
                           "\n"
                           R"({"t":"2025-03-01T08:00:04Z","kind":"issue","cause":"channel","phase":"end","duration":3})"
                           "\n"
                           R"({"t":"2025-03-01T08:00:05Z","kind":"tunnelSto)"
                           "\n"
                           R"({"t":"2025-03-01T08:00:06Z","kind":"usbDetached"})";
  std::vector<HealthEvent> events;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = file.find('\n', start);
    // When no "\n" is left, a length of npos takes the rest of the file as the final line.
    const std::string_view piece = std::string_view(file).substr(start, lf == std::string::npos ? lf : lf - start);
    if (auto e = parse_health_event(piece)) events.push_back(*e);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  const Timestamp t8 = Timestamp(1740816000s);  // 2025-03-01T08:00:00Z
  HealthEvent ended = event(t8 + 4s, EventKind::Issue);
  ended.cause = IssueCause::Channel;
  ended.phase = IssuePhase::End;
  ended.duration = 3;
  const std::vector<HealthEvent> want = {
      event(t8, EventKind::ServiceStarted),   event(t8 + 1s, EventKind::UsbAttached),
      event(t8 + 3s, EventKind::Unknown),     ended,
      event(t8 + 6s, EventKind::UsbDetached),
  };
  EXPECT_EQ(events, want);
}

TEST(HealthValues, DurationAndRoundTripRounding) {
  // -400 ms would round to 0 even without the sign check, but -10 s shows the check is needed.
  const std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>> durations = {
      {0ns, 0},          {499ms, 0},    {500ms, 1}, {1499ms, 1}, {1500ms, 2},
      {1499999999ns, 1},  // cut to 1,499 ms first
      {1999999999ns, 2}, {3600s, 3600}, {-1ms, 0},  {-10s, 0},   {-400ms, 0},
  };
  for (const auto& [span, secs] : durations) EXPECT_EQ(issue_duration_seconds(span), secs) << span.count();
  // 500,500 us is 500,500,000 ns, giving 500 with rest 500,000, so 501. At the limits, max leaves
  // a rest of 775,807 and rounds up to 9,223,372,036,855, while min leaves -775,808 and rounds
  // down.
  const std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>> rtts = {
      {12500us, 13},
      {12490us, 12},
      {12499999ns, 12},
      {0ns, 0},
      {500us, 1},
      {499us, 0},
      {2s + 250ms, 2250},
      {-12500us, -13},
      // Halves that a double number of seconds cannot hold exactly.
      {500500us, 501},
      {-500500us, -501},
      {1h + 2500us, 3'600'003},
      {500499999ns, 500},
      {std::chrono::nanoseconds::max(), 9'223'372'036'855},
      {std::chrono::nanoseconds::min(), -9'223'372'036'855},
  };
  for (const auto& [rtt, ms] : rtts) EXPECT_EQ(round_trip_millis(rtt), ms) << rtt.count();
}

TEST(HealthRecords, SummaryDayStartAndNames) {
  // A generic lambda serves every record type through the write_json overloads.
  const auto to_json = [](const auto& record) {
    std::string out;
    qv::json::Writer w(out);
    write_json(w, record);
    return out;
  };
  EXPECT_EQ(to_json(HealthSummary{}), "{}");
  EXPECT_EQ(to_json(HealthSummary{IssueCause::ComputerRelay, kT0, {}}),
            R"({"cause":"computerRelay","since":"2025-03-01T08:15:02Z"})");
  EXPECT_EQ(to_json(HealthSummary{{}, {}, LastIssue{IssueCause::PartialFailures, kT0, {}}}),
            R"({"lastIssue":{"cause":"partialFailures","ended":"2025-03-01T08:15:02Z"}})");
  // sharing is always written, while issue appears only when set.
  EXPECT_EQ(to_json(DayStart{}), R"({"sharing":false})");
  EXPECT_EQ(to_json(DayStart{true, IssueCause::PhoneUnstable}), R"({"sharing":true,"issue":"phoneUnstable"})");
  EXPECT_EQ(to_json(states_only()),
            R"({"channel":"failed","phoneExit":"ok","tunnel":"ok","connections":"unknown","computerVersion":"1.0.0"})");
  const std::vector<std::string> causes = {"channel", "phoneNetwork", "computerRelay", "phoneUnstable",
                                           "partialFailures"};
  // Checks each cause's numeric value against its position in the expected names, which ties the
  // name table to the enum's declaration order.
  for (std::size_t i = 0; i < causes.size(); ++i) {
    EXPECT_EQ(issue_cause_to_value(static_cast<IssueCause>(i)), qv::json::Value(causes[i]));
  }
}

}  // namespace
