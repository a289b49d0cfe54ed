// The diagnostics request: the window, the Log and History texts, contact and sessions, the names for the
// redactor, a failing bundle job, two requests served one after the other, the turns of several clients'
// requests, and the permit that a request whose client has gone keeps while its job runs.
#include "qv-diag/diagnostics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "qv-base/co_test.h"
#include "qv-base/data_files.h"
#include "qv-base/json.h"
#include "qv-base/log.h"
#include "qv-base/logs.h"
#include "qv-base/text.h"
#include "qv-controller/history.h"
#include "qv-diag/test_queries.h"
#include "testing/support/file_faults.h"

namespace qv::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parses an RFC 3339 literal and dereferences the result without a check, so every call here
// passes a well-formed time.
time::WallTime at(std::string_view rfc3339) { return *time::parse_rfc3339(rfc3339); }

// Asio's spawn wants a value it can make empty; a Response has no empty form.
async::awaitable<std::optional<ipc::Response>> optional_reply(async::awaitable<ipc::Response> request) {
  // The Response moves into the optional unchanged; for a spawned task that was aborted, the tests
  // below get an empty result from join instead.
  co_return co_await std::move(request);
}

// Each test gets its own folder under the temp directory with an empty "logs" folder in it, and a
// fake computer that knows one account. `context` points a Context at that folder.
class DiagnosticsRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run's random seed and the test's name make the folder's name, so two tests never share a
    // folder. The remove_all that follows clears whatever an earlier run with the same seed left
    // there.
    root_ = fs::temp_directory_path() /
            ("qv-diag-request-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "logs");
    // The fake computer resolves this SID to a user name. UserNameFromTheClientSid expects that
    // name to be redacted from the log only when a request carries this SID.
    pc_.accounts["S-1-5-21-1-2-3-1001"] = "ann";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The Context keeps only a pointer to `clock`, so the ManualClock must outlive every request
  // made with this context. `health_dir` names a folder that does not exist until a test writes
  // events, and a missing folder reads as no events.
  std::shared_ptr<Context> context(const time::Clock& clock) {
    auto ctx = std::make_shared<Context>();
    ctx->logs_dir = root_ / "logs";
    ctx->health_dir = root_ / "health";
    ctx->time_zone = time::TimeZone::utc();
    ctx->dns_host_name = "pc1.corp.example";
    ctx->netbios_name = "PC1";
    ctx->queries = pc_.queries();
    ctx->clock = &clock;
    return ctx;
  }

  // By default the doctor answers one passing usbmuxd check, which the bundle's "Checks" entry
  // shows as "usbmuxd ok". The lambda copies the checks, so each call returns the same list.
  static DoctorCall doctor(std::vector<ipc::Check> checks = {{ipc::CheckId::Usbmuxd, true, {}}}) {
    return [checks]() -> async::awaitable<std::vector<ipc::Check>> { co_return checks; };
  }
  // An empty status is enough here: no test looks at the status part of the bundle.
  static SnapshotCall snapshot() {
    return [] { return ipc::StatusSnapshot{}; };
  }

  // Runs one request and returns the reply.
  ipc::Response request(std::shared_ptr<const Context> ctx, ipc::HistoryRange range = ipc::HistoryRange::Week,
                        std::optional<ipc::Contact> contact = {}, std::optional<std::string> sid = {},
                        BundleJob job = {}) {
    // Each call gets its own runtime, and block_on runs the whole request on it. An empty `job`
    // makes handle_request use the real finalize and to_json, and the request waits for the permit
    // under the default turn owner.
    async::Runtime rt;
    return *rt.block_on(optional_reply(handle_request(range, std::move(contact), snapshot(), doctor(), std::move(ctx),
                                                      std::move(sid), std::move(job))));
  }

  // The bundle document of a reply.
  static json::Value document(const ipc::Response& reply) {
    // An error reply, such as internal "diagnostics", records a test failure and yields an empty
    // value. The calling test can then go on to its other checks instead of stopping.
    const auto* d = std::get_if<ipc::Response::Diagnostics>(&reply.value);
    if (!d) {
      ADD_FAILURE() << "not a diagnostics reply";
      return {};
    }
    // A reply whose text is not valid JSON fails the test and prints that text.
    auto v = json::parse(d->json);
    EXPECT_TRUE(v) << d->json;
    return v ? *v : json::Value{};
  }
  // Yields "(absent)" when the "environment" object, the key or a string value is missing, so a
  // test can compare a missing entry with a literal.
  static std::string env(const json::Value& doc, std::string_view key) {
    const json::Value* e = doc.find("environment");
    const json::Value* v = e ? e->find(key) : nullptr;
    return v && v->as_string() ? *v->as_string() : std::string("(absent)");
  }

  // Binary mode writes each "\n" as it stands, so log lines end with a line feed alone on every
  // platform.
  void write_log(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "logs" / name, std::ios::binary) << text;
  }

  fs::path root_;
  testing::FakeComputer pc_;
};

// With the clock at half a second past the hour, both "to" and "createdAt" show 10:00:00Z without
// the fraction. "from" lies exactly 604,800 seconds before "to" for a week and 86,400 seconds
// before it for a day.
TEST_F(DiagnosticsRequest, WindowLogAndDefaults) {
  time::ManualClock clock(at("2025-03-05T10:00:00.5Z"));
  auto ctx = context(clock);

  json::Value doc = document(request(ctx, ipc::HistoryRange::Week));
  const auto from = time::parse_rfc3339(*doc.find("from")->as_string());
  const auto to = time::parse_rfc3339(*doc.find("to")->as_string());
  EXPECT_EQ(*to - *from, 604'800s);
  EXPECT_EQ(*doc.find("to")->as_string(), "2025-03-05T10:00:00Z");
  EXPECT_EQ(*doc.find("createdAt")->as_string(), "2025-03-05T10:00:00Z");
  EXPECT_EQ(*doc.find("platform")->as_string(), "windows");
  EXPECT_EQ(*doc.find("app")->as_string(), "1.0.0");
  // The logs folder exists but holds no files, which gives "ok, no lines". The History entry, by
  // contrast, is left out entirely when the history folder is missing.
  EXPECT_EQ(env(doc, "Log"), "ok, no lines");
  EXPECT_EQ(env(doc, "Checks"), "usbmuxd ok");
  EXPECT_EQ(env(doc, "History"), "(absent)");  // no folder yet: simply no events
  EXPECT_EQ(doc.find("log")->as_array()->size(), 0u);
  EXPECT_EQ(doc.find("timeline")->as_array()->size(), 0u);
  // No contact was given and no tunnel session is in the history, so neither key is written to the
  // document.
  EXPECT_EQ(doc.find("sessions"), nullptr);
  EXPECT_EQ(doc.find("contact"), nullptr);

  doc = document(request(ctx, ipc::HistoryRange::Day));
  EXPECT_EQ(*time::parse_rfc3339(*doc.find("to")->as_string()) - *time::parse_rfc3339(*doc.find("from")->as_string()),
            86'400s);

  // The file's name carries today's date, inside the week's window. Its second line names the
  // NetBIOS name "PC1", which redaction_names maps to "computer", so the bundle shows that line
  // changed.
  write_log("service.log.2025-03-05",
            "2025-03-05T09:00:00.000000Z  INFO a: one\n2025-03-05T09:00:01.000000Z  INFO a: two on PC1\n"
            "2025-03-05T09:00:02.000000Z  INFO a: three\n");
  doc = document(request(ctx));
  EXPECT_EQ(env(doc, "Log"), "ok, 3 lines");
  ASSERT_EQ(doc.find("log")->as_array()->size(), 3u);
  EXPECT_EQ(*(*doc.find("log")->as_array())[1].as_string(), "2025-03-05T09:00:01.000000Z  INFO a: two on computer");

  // With the logs folder gone, the read fails. The Log text then gives "unavailable: " and the
  // reason, and the log array is empty.
  fs::remove_all(root_ / "logs");
  doc = document(request(ctx));
  EXPECT_TRUE(env(doc, "Log").starts_with("unavailable: ")) << env(doc, "Log");
  EXPECT_EQ(doc.find("log")->as_array()->size(), 0u);
}

// Each timeline entry is the event's own JSON text, stored as a string.
TEST_F(DiagnosticsRequest, TimelineSessionsAndContact) {
  time::ManualClock clock(at("2025-03-05T10:00:00Z"));
  auto ctx = context(clock);
  // The store writes its day files into the same folder and the same UTC zone that the context
  // reads from.
  const history::HistoryStore store{root_ / "health", time::TimeZone::utc()};
  ipc::HealthEvent e;
  e.t = at("2025-03-05T08:00:00Z");
  e.kind = ipc::EventKind::ServiceStarted;
  ASSERT_TRUE(history::append(store, e));

  // An empty Contact gives no "contact" key, and a history without a TunnelStarted event gives no
  // "sessions".
  json::Value doc = document(request(ctx, ipc::HistoryRange::Day, ipc::Contact{}));
  ASSERT_EQ(doc.find("timeline")->as_array()->size(), 1u);
  EXPECT_EQ(*(*doc.find("timeline")->as_array())[0].as_string(),
            R"({"t":"2025-03-05T08:00:00Z","kind":"serviceStarted"})");
  EXPECT_EQ(doc.find("sessions"), nullptr);
  EXPECT_EQ(doc.find("contact"), nullptr);

  // A TunnelStarted event whose detail is "session" followed by an identifier puts that identifier
  // in the "sessions" list unchanged.
  e.t = at("2025-03-05T09:00:00Z");
  e.kind = ipc::EventKind::TunnelStarted;
  e.detail = "session 0F8FAD5B-D9CB-469F-A165-70867728950E";
  ASSERT_TRUE(history::append(store, e));
  // The contact has only a note, and only the note reaches the document's "contact" object.
  doc = document(request(ctx, ipc::HistoryRange::Day, ipc::Contact{std::nullopt, "it drops"}));
  ASSERT_NE(doc.find("sessions"), nullptr);
  EXPECT_EQ(*(*doc.find("sessions")->as_array())[0].as_string(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(json::to_string(*doc.find("contact")), R"({"note":"it drops"})");
}

// A history folder that exists but cannot be read says so instead of showing an empty week.
TEST_F(DiagnosticsRequest, UnreadableHistoryIsReported) {
  // A plain file stands at the history folder's path. Reading it fails, and that failure shows in
  // the History text instead of as an empty timeline.
  time::ManualClock clock(at("2025-03-05T10:00:00Z"));
  auto ctx = context(clock);
  std::ofstream(root_ / "health") << "not a folder";
  const json::Value doc = document(request(ctx));
  EXPECT_TRUE(env(doc, "History").starts_with("unavailable: ")) << env(doc, "History");
  EXPECT_EQ(doc.find("timeline")->as_array()->size(), 0u);

  // With no history folder configured at all, nothing is read and the History entry is left out.
  ctx->health_dir.reset();
  EXPECT_EQ(env(document(request(ctx)), "History"), "(absent)");
}

// Only the newest events of the window reach the timeline, and the bundle says when older ones were left
// out.
TEST_F(DiagnosticsRequest, TimelineKeepsTheNewestEvents) {
  // There are three events at 07:00, 08:00 and 09:00, and the limit is two. The two newest are
  // kept, oldest first, so the timeline opens with 08:00 and the History text tells that older
  // ones were left out. With a limit of three, all fit and no History entry is written.
  time::ManualClock clock(at("2025-03-05T10:00:00Z"));
  auto ctx = context(clock);
  ctx->max_events = 2;
  const history::HistoryStore store{root_ / "health", time::TimeZone::utc()};
  for (const char* t : {"2025-03-05T07:00:00Z", "2025-03-05T08:00:00Z", "2025-03-05T09:00:00Z"}) {
    ipc::HealthEvent e;
    e.t = at(t);
    e.kind = ipc::EventKind::UsbAttached;
    ASSERT_TRUE(history::append(store, e));
  }
  json::Value doc = document(request(ctx, ipc::HistoryRange::Day));
  ASSERT_EQ(doc.find("timeline")->as_array()->size(), 2u);
  EXPECT_EQ(*(*doc.find("timeline")->as_array())[0].as_string(),
            R"({"t":"2025-03-05T08:00:00Z","kind":"usbAttached"})");
  EXPECT_EQ(env(doc, "History"), "ok, the latest 2 events; older ones left out");

  ctx->max_events = 3;
  doc = document(request(ctx, ipc::HistoryRange::Day));
  EXPECT_EQ(doc.find("timeline")->as_array()->size(), 3u);
  EXPECT_EQ(env(doc, "History"), "(absent)");
}

// A log file that is there but cannot be read (yesterday's here) is skipped and named in the Log text with
// why; the other files' lines, today's among them, stay in the bundle. Beyond a few, skipped files are only
// counted.
TEST_F(DiagnosticsRequest, AnUnreadableLogFileIsSkippedAndNamed) {
  // Each case removes and rebuilds the logs folder, so a fault from one case never reaches the
  // next.
  time::ManualClock clock(at("2025-03-05T10:00:00Z"));
  auto ctx = context(clock);
  const fs::path yesterday = root_ / "logs" / "service.log.2025-03-04";
  const std::string today_lines =
      "2025-03-05T09:00:00.000000Z  INFO a: one\n2025-03-05T09:00:01.000000Z  INFO a: two\n";
  const std::string yesterday_lines = "2025-03-04T11:00:00.000000Z  INFO a: yesterday\n";
  enum class Fault { Folder, HardLink, Held };
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"a folder at its name", Fault::Folder},
      {"a hard link (reads refuse one)", Fault::HardLink},
      {"held open by another program, sharing nothing", Fault::Held},
  };
  for (const Case& cc : cases) {
    // A file held open without sharing cannot be made on every platform. When it cannot, that case
    // is skipped rather than failed.
    if (cc.fault == Fault::Held && !::qv::testing::HeldFile::kPossible) continue;
    SCOPED_TRACE(cc.name);
    fs::remove_all(root_ / "logs");
    fs::create_directories(root_ / "logs");
    write_log("service.log.2025-03-05", today_lines);
    std::optional<::qv::testing::HeldFile> held;
    switch (cc.fault) {
      case Fault::Folder:
        fs::create_directory(yesterday);
        break;
      case Fault::HardLink:
        // Under the service's data folder reads do not go through a file with other links.
        std::ofstream(root_ / "elsewhere", std::ios::binary) << yesterday_lines;
        // The hard link gives yesterday's file a second link. Making root_ the data folder puts
        // the logs under the rule that reads refuse such a file.
        fs::create_hard_link(root_ / "elsewhere", yesterday);
        data_files::set_write_root(root_, "t");
        break;
      case Fault::Held:
        write_log("service.log.2025-03-04", yesterday_lines);
        held.emplace(yesterday);
        ASSERT_TRUE(held->held());
        break;
    }
    const json::Value doc = document(request(ctx, ipc::HistoryRange::Day));
    // The write root is moved to a folder that does not exist, and the held file is let go, before
    // the checks. That way a failed expectation does not leave the link rule or the open handle
    // for the next case.
    data_files::set_write_root(root_ / "no-such-root", "t");
    held.reset();

    const std::string text = env(doc, "Log");
    // Today's two lines are read, and yesterday's file is named together with a reason that is not
    // empty.
    const std::string head = "ok, 2 lines; skipped service.log.2025-03-04: ";
    EXPECT_TRUE(text.starts_with(head) && text.size() > head.size()) << text;
    const json::Array& lines = *doc.find("log")->as_array();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[0].as_string(), "2025-03-05T09:00:00.000000Z  INFO a: one");
    EXPECT_EQ(*lines[1].as_string(), "2025-03-05T09:00:01.000000Z  INFO a: two");
  }

  // Six files skipped: four named, two counted.
  fs::remove_all(root_ / "logs");
  fs::create_directories(root_ / "logs");
  // Days 27 to 32 become 2025-02-27, 02-28 and 03-01 to 03-04. For example, day 29 gives month 3,
  // day 1. These six folders carry day-file names that all fall inside the week ending 03-05.
  for (int day = 27; day <= 32; ++day) {
    fs::create_directory(root_ / "logs" /
                         fmt::format("service.log.2025-{:02}-{:02}", day <= 28 ? 2 : 3, day <= 28 ? day : day - 28));
  }
  const json::Value week = document(request(ctx, ipc::HistoryRange::Week));
  const std::string text = env(week, "Log");
  // The files are named oldest first: 02-27 heads the text, and the two beyond kMaxSkippedNamed
  // are only counted at its end.
  EXPECT_TRUE(text.starts_with("ok, no lines; skipped service.log.2025-02-27: ")) << text;
  EXPECT_TRUE(text.ends_with("; 2 more files skipped")) << text;
  std::size_t named = 0;
  // Counting "; skipped " matches only the named files, because the tail reads "; 2 more files
  // skipped".
  for (std::size_t at = 0; (at = text.find("; skipped ", at)) != std::string::npos; ++at) ++named;
  EXPECT_EQ(named, kMaxSkippedNamed);

  // A folder that start-up refused is not read at all.
  ctx->logs_refused = "it is a reparse point";
  const json::Value refused = document(request(ctx, ipc::HistoryRange::Day));
  EXPECT_EQ(env(refused, "Log"), "unavailable: it is a reparse point");
  EXPECT_EQ(refused.find("log")->as_array()->size(), 0u);
}

TEST_F(DiagnosticsRequest, UserNameFromTheClientSid) {
  time::ManualClock clock(at("2025-03-05T10:00:00Z"));
  auto ctx = context(clock);
  write_log("service.log", "2025-03-05T09:00:00.000000Z  INFO a: ann connected\n");
  // This SID resolves to a user name, so that name is replaced in the log line. The second SID is
  // unknown to the fake computer, so the request has no user name and the line stays as written.
  json::Value doc = document(request(ctx, ipc::HistoryRange::Day, {}, "S-1-5-21-1-2-3-1001"));
  EXPECT_EQ(*(*doc.find("log")->as_array())[0].as_string(), "2025-03-05T09:00:00.000000Z  INFO a: <用户> connected");
  doc = document(request(ctx, ipc::HistoryRange::Day, {}, "S-1-5-21-9-9-9-9"));
  EXPECT_EQ(*(*doc.find("log")->as_array())[0].as_string(), "2025-03-05T09:00:00.000000Z  INFO a: ann connected");
}

// Every kind of identifier the redactor knows, placed across the 2,000-character cut of a log line,
// across the log reader's 8,192-byte cut of a line that a long URL begins (redaction shrinks the URL, so
// what stands at the reader's cut comes inside the 2,000 characters kept), after a line feed or a tab in
// a timeline detail, and plainly inside one: no part of it beyond what the redactor keeps on purpose (the
// last four digits of an identifier, an address's first number or group, an account SID's prefix)
// reaches the bundle.
TEST_F(DiagnosticsRequest, NoIdentifierReachesTheBundleWholeOrInPart) {
  // `text` is written into the log and into the events. Every five-character piece of `secret` is
  // searched for in the bundle.
  struct Case {
    std::string text;    // as it stands in the service's texts
    std::string secret;  // what must not show, not even five characters of it
  };
  const std::vector<Case> cases = {
      {"ZORBLAXPC", "zorblaxpc"},  // the computer's NetBIOS name
      {"zorblaxpc.corp.northwind", "zorblaxpc.corp.northwind"},
      {"qwimbly", "qwimbly"},  // the requesting user
      {R"(C:\Users\Trevanion\AppData)", "Trevanion"},
      {"/home/vexmorrow/.config", "vexmorrow"},
      {"S-1-5-21-3623811015-3361044348-30300820-1013", "3623811015-3361044348-30300820-1013"},
      {"https://qzvault.internal-site.net/path?token=8812", "qzvault.internal-site.net/path?token=8812"},
      {"tamsin.okonkwo@mailhost.org", "tamsin.okonkwo@mailhost.org"},
      {"7D3E91B2-4C8A6F05E1D29B37", "7D3E91B2-4C8A6F05E1D2"},
      {"0d9f4e7a21c38b56f0e9d8c7b6a5f4e3d2c1b0a9", "0d9f4e7a21c38b56f0e9d8c7b6a5f4e3d2c1"},
      {"5e2a9c7f31d84b06a1c3e5f7092b4d6e", "5e2a9c7f31d84b06a1c3e5f7092b"},
      {"enx8c3b1f27d4e6", "8c3b1f27d4e6"},
      {"3A:7F:12:C9:5B:E4", "3A:7F:12:C9:5B:E4"},
      {"ssid 'Larkspur Den'", "Larkspur Den"},
      {"SSID=Brambleton5G", "Brambleton5G"},
      {"10.213.147.59", ".213.147.59"},
      {"2001:db8:7a3f:91c2::4e5d", ":db8:7a3f:91c2::4e5d"},
      {"gloamwick-files.net", "gloamwick-files.net"},
  };
  time::ManualClock clock(at("2025-03-05T10:00:00Z"));
  auto ctx = context(clock);
  // The computer's names and a second account are set to identifiers from the cases, so the
  // redactor is given exactly these names. The queries are fetched again after the account is
  // added.
  ctx->dns_host_name = "zorblaxpc.corp.northwind";
  ctx->netbios_name = "ZORBLAXPC";
  pc_.accounts["S-1-5-21-7-7-7-1001"] = "qwimbly";
  ctx->queries = pc_.queries();

  const history::HistoryStore store{root_ / "health", time::TimeZone::utc()};
  std::string log;
  int minute = 0;
  for (const Case& c : cases) {
    // Each case gets its own minute, 0 to 17 for the 18 cases, so its two log lines and three
    // events carry one stamp of their own.
    const std::string stamp = fmt::format("2025-03-05T09:{:02}:00.000000Z", minute++);
    // The identifier's middle on the 2,000th character of the line.
    std::string line = stamp + "  INFO a: ";
    // Padding the line to at_cut - 1 characters, then adding a space, starts the identifier at
    // index at_cut. For "qwimbly", 7 characters with half being 3, and a cut at 2,000, it starts
    // at 1,997 and covers 1,997 to 2,003, across the cut.
    const std::size_t at_cut = bundle::kLineChars - c.text.size() / 2;
    line += std::string(at_cut - line.size() - 1, 'x') + " " + c.text + " tail";
    log += line + "\n";
    std::string long_line = stamp + "  INFO a: https://files.example.org/";
    // The same placement is made against the reader's byte cut. All the padding lies inside the
    // URL, so redacting the URL shortens the line before the identifier.
    long_line += std::string(logs::kMaxLineBytes - c.text.size() / 2 - long_line.size() - 1, 'a') + " " + c.text;
    log += long_line + " tail\n";
    // Each case adds three Issue events: one with the identifier after a line feed, one after a
    // tab, and one plainly inside the text.
    for (const std::string& detail : {"lost\n" + c.text + " again", "lost\t" + c.text, "seen " + c.text + " here"}) {
      ipc::HealthEvent e;
      e.t = *time::parse_rfc3339(stamp);
      e.kind = ipc::EventKind::Issue;
      e.detail = detail;
      ASSERT_TRUE(history::append(store, e));
    }
  }
  write_log("service.log.2025-03-05", log);

  // This SID resolves to the case's user name, so that name is among the names the redactor
  // replaces.
  const ipc::Response reply = request(ctx, ipc::HistoryRange::Day, {}, "S-1-5-21-7-7-7-1001");
  const auto* d = std::get_if<ipc::Response::Diagnostics>(&reply.value);
  ASSERT_NE(d, nullptr);
  const json::Value doc = document(reply);
  // All 36 log lines and 54 events are in the bundle, which is well under the default event limit.
  // So the search below covers every placement.
  ASSERT_EQ(doc.find("log")->as_array()->size(), 2 * cases.size());
  ASSERT_EQ(doc.find("timeline")->as_array()->size(), 3 * cases.size());
  // The whole JSON text is lowercased, and then every five-character window of each lowercased
  // secret is searched for. For "qwimbly" these windows are "qwimb", "wimbl" and "imbly".
  const std::string bundle = text::to_lower(d->json);
  for (const Case& c : cases) {
    const std::string secret = text::to_lower(c.secret);
    for (std::size_t i = 0; i + 5 <= secret.size(); ++i) {
      EXPECT_EQ(bundle.find(secret.substr(i, 5)), std::string::npos)
          << c.text << ": \"" << secret.substr(i, 5) << "\" is in the bundle";
    }
  }
}

TEST(DiagnosticsNames, ComputerAndUserNames) {
  using Names = redact::RedactionNames;
  auto names = [](std::optional<std::string> dns, std::optional<std::string> netbios) {
    return redaction_names(dns, netbios, std::nullopt).first;
  };
  // The DNS name gives both its first label and the whole name. "PC1" differs from "pc1" only in
  // case, so it adds no entry of its own.
  EXPECT_EQ(names("pc1.corp.example", "PC1"), (Names{{"pc1", "computer"}, {"pc1.corp.example", "computer"}}));
  // Blanks around the DNS name are trimmed, and a NetBIOS name that differs from the first label
  // is added on its own.
  EXPECT_EQ(names(" pc1.corp.example\t", "OTHER"),
            (Names{{"OTHER", "computer"}, {"pc1", "computer"}, {"pc1.corp.example", "computer"}}));
  // ".local" has an empty first label, so only the whole name is mapped.
  EXPECT_EQ(names(".local", std::nullopt), (Names{{".local", "computer"}}));
  // Names that differ only in case are kept once, in the DNS name's spelling. The next lines show
  // that blank names give no entry at all, and that this case-folding covers "É" as well.
  EXPECT_EQ(names("PC2", "pc2"), (Names{{"PC2", "computer"}}));
  EXPECT_EQ(names("  ", " "), Names{});
  EXPECT_EQ(names(std::nullopt, "\u00c9CRAN"), (Names{{"\u00c9CRAN", "computer"}}));
  EXPECT_EQ(names("\u00e9cran", "\u00c9CRAN"), (Names{{"\u00e9cran", "computer"}}));
  // An empty account name gives no user name.
  EXPECT_EQ(redaction_names({}, {}, "ann").second, "ann");
  EXPECT_EQ(redaction_names({}, {}, "").second, std::nullopt);
}

TEST(DiagnosticsWindow, StartOfTheWindow) {
  const time::WallTime now = at("2025-03-05T10:00:00.25Z");
  // A week and a day are taken back from `to` with its quarter second kept.
  EXPECT_EQ(window_start(now, ipc::HistoryRange::Week), at("2025-02-26T10:00:00.25Z"));
  EXPECT_EQ(window_start(now, ipc::HistoryRange::Day), at("2025-03-04T10:00:00.25Z"));
  // Going a day back from an hour after the earliest WallTime cannot be represented, so the start
  // is `to` itself.
  const time::WallTime earliest = time::WallTime::min() + 3600s;
  EXPECT_EQ(window_start(earliest, ipc::HistoryRange::Day), earliest);
}

TEST_F(DiagnosticsRequest, FailingBundleJob) {
  time::ManualClock clock(at("2025-03-05T10:00:00Z"));
  auto ctx = context(clock);
  log::Capture capture(log::LevelFilter::Error);
  // The job throws, so the bundle step fails on the blocking pool.
  const ipc::Response reply = request(ctx, ipc::HistoryRange::Day, {}, {}, [](auto&, auto&, auto&) -> std::string {
    throw std::runtime_error("a bundle is plain data");
  });
  // The reply is the internal "diagnostics" error. Exactly one ERROR record is logged under
  // kLogTarget, with the join error's "task failed: " in front of the thrown text.
  EXPECT_EQ(reply, ipc::Response(ipc::Response::Error{ipc::ErrorReason::internal("diagnostics")}));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, kLogTarget);
  EXPECT_EQ(records[0].message, "building diagnostics: task failed: a bundle is plain data");
  // The permit went back: the next request is served.
  EXPECT_TRUE(std::holds_alternative<ipc::Response::Diagnostics>(request(ctx).value));
}

// The second request waits for the first one's bundle job, yet reports the time it arrived.
TEST_F(DiagnosticsRequest, TwoRequestsOneAfterTheOther) {
  // Each request reads its own context's clock. The second one's "to", seven seconds later, shows
  // that it takes its time from its own clock even though it waits for the first.
  time::ManualClock first_clock(at("2025-03-05T10:00:00Z"));
  time::ManualClock second_clock(at("2025-03-05T10:00:07Z"));
  auto first_ctx = context(first_clock);
  auto second_ctx = context(second_clock);

  std::promise<void> release_first;
  std::shared_future<void> first_may_finish = release_first.get_future().share();
  std::atomic<int> jobs_done{0};
  std::atomic<bool> second_asked{false};
  // The first job blocks until release_first is set, so it holds the permit while the second
  // request arrives.
  BundleJob first_job = [&](const bundle::Bundle& b, const auto& names, const auto& user) {
    first_may_finish.wait();
    ++jobs_done;
    return bundle::to_json(bundle::finalize(b, names, user ? std::optional<std::string_view>(*user) : std::nullopt));
  };
  // The second job checks that the first job ended before it began.
  BundleJob second_job = [&](const bundle::Bundle& b, const auto&, const auto&) {
    EXPECT_EQ(jobs_done.load(), 1);
    return bundle::to_json(b);
  };
  // This doctor returns no checks, so the second bundle has no "Checks" entry.
  DoctorCall second_doctor = [&]() -> async::awaitable<std::vector<ipc::Check>> {
    second_asked = true;
    co_return std::vector<ipc::Check>{};
  };

  async::Runtime rt;
  // Waiting until the permit is taken puts the first request ahead of the second in the queue.
  auto first = async::spawn(rt.executor(), optional_reply(handle_request(ipc::HistoryRange::Day, {}, snapshot(),
                                                                         doctor(), first_ctx, {}, first_job)));
  while (!diagnostics_semaphore().taken()) std::this_thread::sleep_for(1ms);
  auto second = async::spawn(rt.executor(), optional_reply(handle_request(ipc::HistoryRange::Day, {}, snapshot(),
                                                                          second_doctor, second_ctx, {}, second_job)));
  while (!second_asked || diagnostics_semaphore().waiters() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(second.is_finished());
  release_first.set_value();

  // Each join result, and the optional inside it, must hold a reply before the documents are read.
  auto a = rt.block_on(first.join());
  auto b = rt.block_on(second.join());
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(*document(**a).find("to")->as_string(), "2025-03-05T10:00:00Z");
  EXPECT_EQ(*document(**b).find("to")->as_string(), "2025-03-05T10:00:07Z");
  EXPECT_EQ(env(document(**b), "Checks"), "(absent)");
}

// One program's many requests keep another program's behind no more than the one being built: the
// requests' owners take turns at the bundle's permit, each owner's requests in the order they came.
TEST_F(DiagnosticsRequest, AnotherProgramWaitsForOneTurnNotForAll) {
  time::ManualClock clock(at("2025-03-05T10:00:00Z"));
  auto ctx = context(clock);
  std::promise<void> release_first;
  std::shared_future<void> first_may_finish = release_first.get_future().share();
  std::mutex mu;
  std::vector<std::string> built;  // the contact note of each bundle, in the order they were made
  // Only "many 0" blocks. The mutex keeps `built` in the order the jobs ended.
  BundleJob noted = [&](const bundle::Bundle& b, const auto&, const auto&) {
    const std::string note = b.contact ? b.contact->note.value_or("") : "";
    if (note == "many 0") first_may_finish.wait();
    std::lock_guard lk(mu);
    built.push_back(note);
    return bundle::to_json(b);
  };
  // Both owners have the same SID but different process numbers, so they count as two clients
  // whose requests take turns.
  const async::TurnOwner many("S-1-5-21-1-2-3-1001", 100);
  const async::TurnOwner other("S-1-5-21-1-2-3-1001", 200);
  auto ask = [&](async::Runtime& rt, std::string note, const async::TurnOwner& owner) {
    ipc::Contact contact;
    contact.note = std::move(note);
    return async::spawn(rt.executor(), optional_reply(handle_request(ipc::HistoryRange::Day, std::move(contact),
                                                                     snapshot(), doctor(), ctx, {}, noted, owner)));
  };

  async::Runtime rt;
  std::vector<async::JoinHandle<std::optional<ipc::Response>>> tasks;
  // The first request takes the permit before any other is asked, so it is built first.
  tasks.push_back(ask(rt, "many 0", many));
  while (!diagnostics_semaphore().taken()) std::this_thread::sleep_for(1ms);
  for (int i = 1; i <= 5; ++i) {
    tasks.push_back(ask(rt, "many " + std::to_string(i), many));
    while (diagnostics_semaphore().waiters() < tasks.size() - 1) std::this_thread::sleep_for(1ms);
  }
  tasks.push_back(ask(rt, "other", other));
  while (diagnostics_semaphore().waiters() < tasks.size() - 1) std::this_thread::sleep_for(1ms);
  release_first.set_value();
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).has_value());
  std::lock_guard lk(mu);
  // After "many 0", the other owner's one request comes next, ahead of many 1 to 5, which keep
  // their own order.
  EXPECT_EQ(built, (std::vector<std::string>{"many 0", "other", "many 1", "many 2", "many 3", "many 4", "many 5"}));
}

// Requests whose clients have gone (their tasks stopped) leave the queue, and their bundles are never
// made. One whose bundle is being made keeps its turn until that job, which nobody waits for any more,
// has ended: only then are the next request's steps started, so that bundles never have more than one
// job on the blocking pool.
TEST_F(DiagnosticsRequest, RequestsWhoseClientsLeaveGiveUpTheirTurn) {
  // Thirty aborted requests leave the queue without running their jobs. The aborted first request
  // keeps the permit until its job on the blocking pool ends.
  time::ManualClock clock(at("2025-03-05T10:00:00Z"));
  auto ctx = context(clock);
  std::promise<void> release_first;
  std::shared_future<void> first_may_finish = release_first.get_future().share();
  std::mutex mu;
  std::vector<std::string> built;  // in the order the jobs ended
  std::atomic<bool> held_started{false};
  BundleJob held = [&](const bundle::Bundle& b, const auto&, const auto&) {
    held_started = true;
    first_may_finish.wait();
    std::lock_guard lk(mu);
    built.push_back("held");
    return bundle::to_json(b);
  };
  BundleJob counted = [&](const bundle::Bundle& b, const auto&, const auto&) {
    std::lock_guard lk(mu);
    built.push_back("next");
    return bundle::to_json(b);
  };
  async::Runtime rt;
  auto first = async::spawn(
      rt.executor(), optional_reply(handle_request(ipc::HistoryRange::Day, {}, snapshot(), doctor(), ctx, {}, held)));
  while (!held_started) std::this_thread::sleep_for(1ms);
  std::vector<async::JoinHandle<std::optional<ipc::Response>>> gone;
  // The thirty are week requests that use the counting job. If any of them ran, `built` would get
  // an extra "next".
  for (int i = 0; i < 30; ++i) {
    gone.push_back(async::spawn(rt.executor(), optional_reply(handle_request(ipc::HistoryRange::Week, {}, snapshot(),
                                                                             doctor(), ctx, {}, counted))));
  }
  while (diagnostics_semaphore().waiters() < gone.size()) std::this_thread::sleep_for(1ms);
  // Aborting the waiters empties the queue, and none of their joins gives a reply.
  for (auto& g : gone) g.abort();
  for (auto& g : gone) EXPECT_FALSE(rt.block_on(g.join()).has_value());
  EXPECT_EQ(diagnostics_semaphore().waiters(), 0u);
  // The first task is stopped while its job still blocks, yet the permit stays taken.
  first.abort();
  EXPECT_FALSE(rt.block_on(first.join()).has_value());
  EXPECT_TRUE(diagnostics_semaphore().taken()) << "the first one's job still runs";

  auto next =
      async::spawn(rt.executor(),
                   optional_reply(handle_request(ipc::HistoryRange::Day, {}, snapshot(), doctor(), ctx, {}, counted)));
  // The new request is queued behind the permit and cannot finish until the held job is released.
  EXPECT_TRUE(test::eventually([] { return diagnostics_semaphore().waiters() == 1; }));
  EXPECT_FALSE(next.is_finished());
  release_first.set_value();
  const auto reply = rt.block_on(next.join());
  ASSERT_TRUE(reply && *reply);
  EXPECT_TRUE(std::holds_alternative<ipc::Response::Diagnostics>((**reply).value));
  std::lock_guard lk(mu);
  // Only the held job and the new request's job ran, in that order.
  EXPECT_EQ(built, (std::vector<std::string>{"held", "next"}));
}

}  // namespace
}  // namespace qv::diagnostics
