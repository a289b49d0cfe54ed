// The battery report's encoding, the report task and the poll loop, over local sockets and scripted
// queries (no phone simulator, so these run in both builds).
#include "qv-phone/battery.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/co_test.h"
#include "qv-base/log.h"
#include "qv-link/mux_test_support.h"

namespace {

namespace battery = qv::battery;
using battery::BatteryReport;
using qv::CoreError;
using qv::async::awaitable;
using qv::ipc::BatteryInfo;
using qv::ipc::SimInfo;
using qv::ipc::UsbDetails;
using qv::log::Level;
using qv::log::LevelFilter;
using qv::mux::test::run;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns the encoding error's text in place of the line, so a failing EXPECT_EQ shows why
// encoding failed.
std::string line_of(const BatteryReport& r) {
  auto line = battery::encode_report(r);
  return line ? *line : "error: " + line.error().text();
}

// Counts records at exactly this level, from the battery log target, whose message contains text
// as a substring.
std::size_t count_records(const qv::log::Capture& capture, Level level, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : capture.records())
    if (r.level == level && r.target == battery::kLogTarget && r.message.find(text) != std::string::npos) ++n;
  return n;
}

// ---- Encoding

TEST(BatteryReport, EncodesPresentFieldsInOrder) {
  BatteryReport r;
  // An empty report keeps only the two keys that are always written.
  EXPECT_EQ(line_of(r), "{\"service\":\"Quorvanta-battery\",\"version\":1}\n");

  r.level = 57;
  r.charging = true;
  r.external_connected = true;
  r.fully_charged = false;
  r.watts = 12.0;
  r.input_watts = 18.25;
  r.minutes_to_full = 30;
  r.adapter_watts = 20;
  r.wireless = false;
  r.health = 0.9;
  r.cycles = 0;
  r.design_capacity = 3000;
  r.full_charge_capacity = 2700;
  // Quotes inside strings are escaped, an all-empty SIM encodes as {}, and a SIM with only mcc
  // keeps only that key.
  r.sims = std::vector<SimInfo>{{"com.apple.\"x\"", "262", "01"}, {}, {std::nullopt, "310", std::nullopt}};
  EXPECT_EQ(line_of(r),
            "{\"service\":\"Quorvanta-battery\",\"version\":1,\"level\":57,\"charging\":true,"
            "\"externalConnected\":true,\"fullyCharged\":false,\"watts\":12.0,\"inputWatts\":18.25,"
            "\"minutesToFull\":30,\"adapterWatts\":20,\"wireless\":false,\"health\":0.9,\"cycles\":0,"
            "\"designCapacity\":3000,\"fullChargeCapacity\":2700,"
            "\"sims\":[{\"bundle\":\"com.apple.\\\"x\\\"\",\"mcc\":\"262\",\"mnc\":\"01\"},{},{\"mcc\":\"310\"}]}\n");

  BatteryReport odd;
  // A NaN watts value is written as null, and a third keeps 16 significant digits.
  odd.watts = std::numeric_limits<double>::quiet_NaN();
  odd.health = 1.0 / 3.0;
  odd.sims = std::vector<SimInfo>{};  // an empty list is left out
  EXPECT_EQ(line_of(odd),
            "{\"service\":\"Quorvanta-battery\",\"version\":1,\"watts\":null,"
            "\"health\":0.3333333333333333}\n");
}

TEST(BatteryReport, JsonTextOfAtMost1023Bytes) {
  BatteryReport r;
  const std::string empty_sims = line_of([] {
    BatteryReport s;
    s.sims = std::vector<SimInfo>{{"", std::nullopt, std::nullopt}};
    return s;
  }());
  // base is the JSON text length with an empty bundle. Padding the bundle with kMaxReportJson -
  // base plain 'b' bytes, which need no escaping, makes the text exactly 1023 bytes; if base were
  // 70, the padding would be 953 bytes.
  const std::size_t base = empty_sims.size() - 1;  // JSON text with an empty bundle
  r.sims = std::vector<SimInfo>{{std::string(battery::kMaxReportJson - base, 'b'), std::nullopt, std::nullopt}};
  auto line = battery::encode_report(r);
  ASSERT_TRUE(line);
  // 1023 bytes of JSON plus the newline.
  EXPECT_EQ(line->size(), 1024u);
  EXPECT_EQ(line->back(), '\n');

  // One more byte puts the text at 1024, over the limit.
  r.sims->front().bundle->push_back('b');
  line = battery::encode_report(r);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), "message too large");
}

TEST(BatteryReport, FromDetails) {
  UsbDetails facts;
  facts.model = "iPhone14,2";
  facts.sims = {SimInfo{}};
  // SIMs alone do not produce a report.
  EXPECT_EQ(battery::report_from_details(facts), std::nullopt);  // no battery part

  BatteryInfo b;
  b.level = 80;
  b.charging = true;
  b.watts = 6.5;
  // A value beyond the 32-bit signed range must come through exactly as int64.
  b.adapter_watts = 4'000'000'000u;
  // Temperature has no report field and must not appear in the line.
  b.temperature = 31.5;
  b.cycles = 12;
  facts.battery = b;
  auto r = battery::report_from_details(facts);
  ASSERT_TRUE(r);
  // The four flags are always present; temperature, model and the other facts never are.
  EXPECT_EQ(line_of(*r),
            "{\"service\":\"Quorvanta-battery\",\"version\":1,\"level\":80,\"charging\":true,"
            "\"externalConnected\":false,\"fullyCharged\":false,\"watts\":6.5,\"adapterWatts\":4000000000,"
            "\"wireless\":false,\"cycles\":12,\"sims\":[{}]}\n");

  // With the SIM list cleared, the report's sims stays unset rather than holding an empty vector.
  facts.sims.clear();
  r = battery::report_from_details(facts);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->sims);
}

// ---- Report task over local sockets

// A stand-in for the phone's battery port: accepts connections and hands over every line received,
// tagged with the number of its connection (1, 2, ...), and "(closed)" when a connection ends.
class LineSink {
 public:
  struct Line {
    int connection;
    std::string text;
  };

  // Port 0 lets the system pick a free loopback port, which endpoint() reads back.
  explicit LineSink(qv::async::Executor ex)
      : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    // The receiver is kept for next(); the sender goes to the accept loop, which is aborted when
    // the sink is dropped.
    auto [tx, rx] = qv::async::channel<Line>(64);
    lines_ = std::move(rx);
    task_ = qv::async::AbortOnDrop<void>(qv::async::spawn(ex, accept_loop(acceptor_, std::move(tx))));
  }

  tcp::endpoint endpoint() const { return acceptor_->local_endpoint(); }

  // Yields none when the limit passes first, or when the receive itself yields none.
  awaitable<std::optional<Line>> next(Clock::duration limit = 5s) {
    auto l = co_await qv::async::timeout(limit, lines_.recv());
    co_return l ? *l : std::nullopt;
  }

 private:
  // One reader per connection: each newline-terminated line is forwarded with the connection
  // number, and a read error or end of stream forwards a single (closed) entry and ends.
  static awaitable<void> read_lines(tcp::socket socket, int number, qv::async::Sender<Line> out) {
    asio::streambuf buffer;
    for (;;) {
      std::error_code ec;
      co_await asio::async_read_until(socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        Line closed{number, "(closed)"};
        co_await out.send(std::move(closed));
        co_return;
      }
      std::istream in(&buffer);
      std::string text;
      // getline drops the newline, so texts are compared against lines without their trailing
      // newline.
      std::getline(in, text);
      Line line{number, std::move(text)};
      co_await out.send(std::move(line));
    }
  }
  static awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, qv::async::Sender<Line> out) {
    // Numbers connections 1, 2, ... in accept order; each reader is spawned detached with its own
    // copy of the sender.
    for (int number = 1;; ++number) {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      qv::async::spawn(acceptor->get_executor(), read_lines(std::move(socket), number, out));
    }
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  qv::async::Receiver<Line> lines_;
  qv::async::AbortOnDrop<void> task_;
};

// A plain TCP connection to the sink wrapped as a PhoneStream; a connect error becomes the
// CoreError.
awaitable<qv::expected<qv::mux::PhoneStream, CoreError>> connect_to(tcp::endpoint at) {
  tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  co_await socket.async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return qv::unexpected(CoreError(ec));
  co_return qv::mux::PhoneStream(std::move(socket));
}

// A connection whose peer never reads and whose send buffer is already full, so the next write waits.
struct StalledPeer {
  explicit StalledPeer(qv::async::Executor ex) : acceptor(ex) {
    acceptor.open(tcp::v4());
    // Set before listen so the accepted side starts with a small receive window.
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
  }
  tcp::acceptor acceptor;
  // Accepted sockets are kept open here and never read, so nothing drains the connection.
  std::vector<tcp::socket> accepted;
};

awaitable<qv::expected<qv::mux::PhoneStream, CoreError>> connect_stalled(std::shared_ptr<StalledPeer> peer) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  // A small send buffer means only a few writes are needed before the kernel refuses more.
  socket.set_option(asio::socket_base::send_buffer_size(4096));
  std::error_code ec;
  co_await socket.async_connect(peer->acceptor.local_endpoint(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return qv::unexpected(CoreError(ec));
  // The accepted end must outlive this call; dropping it would close the connection instead of
  // stalling it.
  peer->accepted.push_back(co_await peer->acceptor.async_accept(asio::use_awaitable));
  socket.non_blocking(true);
  std::vector<char> chunk(4096, 'x');
  // Writes without blocking until would_block shows the buffers are full; the 64 MiB bound (64 <<
  // 20 bytes) keeps a system that never fills from looping forever.
  for (std::size_t total = 0; total < (64u << 20);) {
    const std::size_t n = socket.write_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block) co_return qv::mux::PhoneStream(std::move(socket));
    if (ec) co_return qv::unexpected(CoreError(ec));
    total += n;
  }
  co_return qv::unexpected(CoreError(CoreError::Tunnel{"send buffer never filled"}));
}

// A connector whose attempts follow a script: each entry is an error to fail with, or none to connect.
struct Script {
  std::mutex mu;
  // Consumed front to back, one step per connector call; once the deque is empty, every call
  // connects to sink.
  std::deque<std::optional<CoreError>> steps;
  // The time of every connector call, used to check the back-off gaps.
  std::vector<Clock::time_point> calls;
  tcp::endpoint sink;
};

awaitable<qv::expected<qv::mux::PhoneStream, CoreError>> scripted(std::shared_ptr<Script> s) {
  std::optional<CoreError> step;
  {
    // The lock covers both the record and the pop, so each call takes a distinct step.
    std::lock_guard lk(s->mu);
    s->calls.push_back(Clock::now());
    if (!s->steps.empty()) {
      step = s->steps.front();
      s->steps.pop_front();
    }
  }
  if (step) co_return qv::unexpected(*step);
  co_return co_await connect_to(s->sink);
}

BatteryReport report_with_level(std::int64_t level) {
  BatteryReport r;
  r.level = level;
  return r;
}

std::string expected_line(std::int64_t level) {
  auto line = line_of(report_with_level(level));
  // Strips the newline to match what LineSink reports.
  line.pop_back();
  return line;
}

// Successful deliveries share one connection; a report published while one is being delivered is sent
// next, and of several such reports only the newest.
TEST(BatteryReporter, KeepsTheConnectionAndSendsOnlyTheNewest) {
  run([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    LineSink sink(ex);
    auto gate = std::make_shared<qv::async::Notify>();
    auto connects = std::make_shared<int>(0);
    // The first connect waits for the test's go, so that reports pile up meanwhile.
    battery::ReportConnector connector = [gate, connects, at = sink.endpoint()]() {
      return [](std::shared_ptr<qv::async::Notify> gate, std::shared_ptr<int> connects,
                tcp::endpoint at) -> awaitable<qv::expected<qv::mux::PhoneStream, CoreError>> {
        // Only the first call waits for the gate; connects counts every call, so the test can
        // check that just one connection was opened.
        if ((*connects)++ == 0) co_await gate->notified();
        co_return co_await connect_to(at);
      }(gate, connects, at);
    };
    auto reporter = battery::start_reporter(ex, std::move(connector));
    reporter.publish(report_with_level(1));
    while (*connects == 0) co_await qv::async::sleep(5ms);
    // The report task has already taken report 1 and is blocked connecting, so these three
    // overwrite each other in the watch slot.
    reporter.publish(report_with_level(2));
    reporter.publish(report_with_level(3));
    reporter.publish(report_with_level(4));
    gate->notify_one();

    auto first = co_await sink.next();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->text, expected_line(1));
    auto second = co_await sink.next();
    CO_ASSERT_TRUE(second);
    // Reports 2 and 3 were replaced before the task looked again, so only 4 follows.
    EXPECT_EQ(second->text, expected_line(4));
    // An equal report is still sent when published again.
    reporter.publish(report_with_level(4));
    auto third = co_await sink.next();
    CO_ASSERT_TRUE(third);
    EXPECT_EQ(third->text, expected_line(4));
    EXPECT_EQ(third->connection, 1);
    EXPECT_EQ(*connects, 1);
    // Nothing else is queued: no extra line arrives within 100 ms.
    EXPECT_FALSE(co_await sink.next(100ms));
  });
}

// Failed deliveries back off 2, 4, 8, 16, then 30 units and always retry the newest report; the first
// failure of a run logs at INFO, the others at DEBUG; a success resets both.
TEST(BatteryReporter, BacksOffAndLogsOncePerRun) {
  qv::log::Capture capture(LevelFilter::Debug);
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    LineSink sink(ex);
    auto script = std::make_shared<Script>();
    script->sink = sink.endpoint();
    const CoreError refused = CoreError::PhoneServiceNotReady{};
    // Seven refusals and then one success, so the eighth call finally connects.
    for (int i = 0; i < 7; ++i) script->steps.push_back(refused);
    script->steps.push_back(std::nullopt);
    battery::ReporterConfig config;
    // With a 10 ms unit the expected gaps are 20, 40, 80, 160, then 300 ms.
    config.backoff_unit = 10ms;
    auto reporter = battery::start_reporter(
        ex, [script] { return scripted(script); }, config);
    reporter.publish(report_with_level(10));
    // By 50 ms the first retry (at about 20 ms) has failed, so report 11 arrives during a back-off
    // and every later retry carries it.
    co_await qv::async::sleep(50ms);
    reporter.publish(report_with_level(11));  // replaces the report being retried

    auto line = co_await sink.next();
    CO_ASSERT_TRUE(line);
    EXPECT_EQ(line->text, expected_line(11));
    std::vector<Clock::time_point> calls;
    {
      std::lock_guard lk(script->mu);
      calls = script->calls;
    }
    // Seven failed calls plus the successful one.
    CO_ASSERT_EQ(calls.size(), 8u);
    const int units[] = {2, 4, 8, 16, 30, 30, 30};
    for (std::size_t i = 0; i < 7; ++i) {
      const auto gap = calls[i + 1] - calls[i];
      EXPECT_GE(gap, units[i] * 10ms) << "after failure " << i + 1;
      // 150 ms of slack allows for scheduling delay; the lower bound checks that the back-off is
      // never shorter than expected.
      EXPECT_LT(gap, units[i] * 10ms + 150ms) << "after failure " << i + 1;
    }
    EXPECT_EQ(count_records(capture, Level::Info, "battery report not delivered: phone service not ready"), 1u);
    // The run of seven failures logs its first at INFO and the remaining six at DEBUG.
    EXPECT_EQ(count_records(capture, Level::Debug, "battery report not delivered: phone service not ready"), 6u);
  });
}

// A write that cannot finish in time closes the connection and counts as a failure; the next attempt
// opens a new connection.
TEST(BatteryReporter, WriteTimeLimit) {
  qv::log::Capture capture(LevelFilter::Debug);
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    LineSink sink(ex);
    auto peer = std::make_shared<StalledPeer>(ex);
    auto calls = std::make_shared<int>(0);
    battery::ReportConnector connector = [peer, calls, at = sink.endpoint()]() {
      // The first call yields a stream that cannot take the write; the second reaches the sink.
      return (*calls)++ == 0 ? connect_stalled(peer) : connect_to(at);
    };
    battery::ReporterConfig config;
    // Expected path: the write times out at 300 ms, the connection is dropped, the task sleeps 2
    // units (20 ms), then reconnects and delivers.
    config.write_timeout = 300ms;
    config.backoff_unit = 10ms;
    auto reporter = battery::start_reporter(ex, std::move(connector), config);
    const auto start = Clock::now();
    reporter.publish(report_with_level(5));
    auto line = co_await sink.next();
    CO_ASSERT_TRUE(line);
    EXPECT_EQ(line->text, expected_line(5));
    // The write limit plus the first back-off step is the least time the line can take.
    EXPECT_GE(Clock::now() - start, 300ms + 20ms);
    EXPECT_EQ(*calls, 2);
    EXPECT_EQ(count_records(capture, Level::Info, "battery report not delivered: timed out waiting for the phone"), 1u);
  });
}

// A report too large for a line is dropped with WARN, is not retried and does not count as a failure.
TEST(BatteryReporter, DropsReportsTooLargeToSend) {
  qv::log::Capture capture(LevelFilter::Debug);
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    LineSink sink(ex);
    auto at = sink.endpoint();
    auto reporter = battery::start_reporter(ex, [at] { return connect_to(at); });
    BatteryReport big;
    // A 2000-byte bundle alone exceeds the 1023-byte limit.
    big.sims = std::vector<SimInfo>{{std::string(2000, 'b'), std::nullopt, std::nullopt}};
    reporter.publish(big);
    // Nothing reaches the sink within 200 ms, yet the next report must still go through.
    EXPECT_FALSE(co_await sink.next(200ms));
    reporter.publish(report_with_level(7));
    auto line = co_await sink.next();
    CO_ASSERT_TRUE(line);
    EXPECT_EQ(line->text, expected_line(7));
    EXPECT_EQ(count_records(capture, Level::Warn, "battery report dropped: message too large"), 1u);
    // Dropping is not a delivery failure, so no not-delivered record appears.
    EXPECT_EQ(count_records(capture, Level::Info, "not delivered"), 0u);
  });
}

// The task ends by itself once the publishing side is gone, and dropping the reporter ends it too,
// closing its connection.
TEST(BatteryReporter, Ends) {
  run([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    LineSink sink(ex);
    auto at = sink.endpoint();
    {
      // Drives report_task directly over a raw watch channel, without a BatteryReporter.
      auto [tx, rx] = qv::async::watch<battery::ReportSlot>(std::nullopt);
      auto task = qv::async::spawn(ex, battery::report_task([at] { return connect_to(at); }, std::move(rx)));
      tx.send_replace(report_with_level(1));
      CO_ASSERT_TRUE(co_await sink.next());
      { auto gone = std::move(tx); }
      auto joined = co_await qv::async::timeout(2s, task.join());
      CO_ASSERT_TRUE(joined);
      EXPECT_TRUE(*joined);
      // The task's held connection closes as it ends, which the sink reports as (closed).
      auto closed = co_await sink.next();
      CO_ASSERT_TRUE(closed);
      EXPECT_EQ(closed->text, "(closed)");
    }
    {
      // Held in an optional so that reset() can drop the reporter while the test keeps running.
      auto reporter = std::make_optional(battery::start_reporter(ex, [at] { return connect_to(at); }));
      reporter->publish(report_with_level(2));
      CO_ASSERT_TRUE(co_await sink.next());
      // A copy of the task handle, taken before the reporter is dropped, so the task can still be
      // joined.
      auto task = reporter->task();
      reporter.reset();
      // Aborted, or ended on the closed channel first: either way it is gone with its connection.
      CO_ASSERT_TRUE(co_await qv::async::timeout(2s, task.join()));
      auto closed = co_await sink.next();
      CO_ASSERT_TRUE(closed);
      EXPECT_EQ(closed->text, "(closed)");
      // The first block's connection was number 1; this is the second accepted connection.
      EXPECT_EQ(closed->connection, 2);
    }
  });
}

// ---- Poll loop with scripted queries

struct QueryScript {
  std::mutex mu;
  std::deque<std::optional<CoreError>> outcomes;  // none: success
  // The time of every query, used for the gap checks.
  std::vector<Clock::time_point> calls;
  bool hang = false;  // queries never complete
};

UsbDetails facts_with_level(std::uint8_t level) {
  UsbDetails d;
  d.model = "iPhone14,2";
  BatteryInfo b;
  b.level = level;
  d.battery = b;
  return d;
}

awaitable<qv::expected<UsbDetails, CoreError>> scripted_query(std::shared_ptr<QueryScript> s) {
  std::optional<CoreError> outcome;
  bool hang = false;
  {
    std::lock_guard lk(s->mu);
    s->calls.push_back(Clock::now());
    hang = s->hang;
    if (!s->outcomes.empty()) {
      outcome = s->outcomes.front();
      s->outcomes.pop_front();
    }
  }
  // A hanging query sleeps for an hour, so only abandonment by the poller ends it.
  if (hang) co_await qv::async::sleep(1h);
  if (outcome) co_return qv::unexpected(*outcome);
  // Every success returns the same facts, so messages can be compared with facts_with_level(50).
  co_return facts_with_level(50);
}

std::size_t calls_of(QueryScript& s) {
  std::lock_guard lk(s.mu);
  return s.calls.size();
}

// Failures send none and back off 2, 4, 8, 16, 30, 30 units with one INFO per run; a success sends the
// facts and waits the period, and the next failure logs again and waits 2 units.
TEST(BatteryPoller, BackOffAndMessages) {
  qv::log::Capture capture(LevelFilter::Debug);
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto script = std::make_shared<QueryScript>();
    const CoreError lost = CoreError::Lockdown{"session refused: InvalidHostID"};
    // Six failures, a success, a timeout and a success: nine queries and nine messages.
    for (int i = 0; i < 6; ++i) script->outcomes.push_back(lost);
    script->outcomes.push_back(std::nullopt);
    script->outcomes.push_back(CoreError(CoreError::Timeout{}));
    script->outcomes.push_back(std::nullopt);
    auto [tx, rx] = qv::async::channel<battery::DetailsMessage>(battery::kDetailsCapacity);
    battery::PollerConfig config;
    config.period = 100ms;
    config.backoff_unit = 10ms;
    auto task = qv::async::AbortOnDrop<void>(qv::async::spawn(
        ex, battery::poll_details([script] { return scripted_query(script); }, std::move(tx), config)));

    std::vector<battery::DetailsMessage> got;
    for (int i = 0; i < 9; ++i) {
      auto m = co_await qv::async::timeout(5s, rx.recv());
      CO_ASSERT_TRUE(m && *m);
      got.push_back(std::move(**m));
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], std::nullopt) << i;
    EXPECT_EQ(got[6], facts_with_level(50));
    EXPECT_EQ(got[7], std::nullopt);
    EXPECT_EQ(got[8], facts_with_level(50));

    std::vector<Clock::time_point> calls;
    {
      std::lock_guard lk(script->mu);
      calls = script->calls;
    }
    // Six back-off waits (2 to 30 units), the period after the success, then 2 units again because
    // the success reset the count.
    const Clock::duration waits[] = {20ms, 40ms, 80ms, 160ms, 300ms, 300ms, 100ms, 20ms};
    for (std::size_t i = 0; i < 8; ++i) {
      const auto gap = calls[i + 1] - calls[i];
      EXPECT_GE(gap, waits[i]) << "before query " << i + 2;
      EXPECT_LT(gap, waits[i] + 150ms) << "before query " << i + 2;
    }
    EXPECT_EQ(
        count_records(capture, Level::Info, "battery details unavailable: lockdown: session refused: InvalidHostID"),
        1u);
    EXPECT_EQ(count_records(capture, Level::Info, "battery details unavailable: timed out waiting for the phone"), 1u);
    // One INFO per run of failures and nothing else.
    EXPECT_EQ(capture.records().size(), 2u);
  });
}

// A receiver that stops reading holds the poller in its send after 4 queued messages: no further
// queries until there is room.
TEST(BatteryPoller, WaitsForRoom) {
  run([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto script = std::make_shared<QueryScript>();
    auto [tx, rx] = qv::async::channel<battery::DetailsMessage>(battery::kDetailsCapacity);
    battery::PollerConfig config;
    // A 1 ms period fills the 4-slot channel well within the 200 ms sleep.
    config.period = 1ms;
    auto task = qv::async::AbortOnDrop<void>(qv::async::spawn(
        ex, battery::poll_details([script] { return scripted_query(script); }, std::move(tx), config)));
    co_await qv::async::sleep(200ms);
    EXPECT_EQ(rx.size(), 4u);
    // Four results are queued and the fifth is held in send, so no sixth query starts.
    EXPECT_EQ(calls_of(*script), 5u);  // the fifth result waits in the send
    CO_ASSERT_TRUE(co_await rx.recv());
    co_await qv::async::sleep(100ms);
    // Freeing one slot lets the held send finish and exactly one more query run before the channel
    // is full again.
    EXPECT_EQ(calls_of(*script), 6u);
  });
}

// The poller ends quietly when its receiver goes away, whether it is querying, sending or waiting.
TEST(BatteryPoller, EndsWhenTheReceiverIsGone) {
  qv::log::Capture capture(LevelFilter::Debug);
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    struct Case {
      const char* name;
      bool hang;
      std::size_t capacity;
      Clock::duration period;
    };
    // Each case places the poller in one await: a hanging query, a send into a full channel of
    // one, or an hour-long wait.
    const Case cases[] = {
        {"querying", true, 4, 1ms},
        {"sending", false, 1, 1ms},  // the second message finds the channel full
        {"waiting", false, 4, 1h},
    };
    for (const Case& c : cases) {
      auto script = std::make_shared<QueryScript>();
      script->hang = c.hang;
      auto [tx, rx] = qv::async::channel<battery::DetailsMessage>(c.capacity);
      battery::PollerConfig config;
      config.period = c.period;
      auto task = qv::async::spawn(
          ex, battery::poll_details([script] { return scripted_query(script); }, std::move(tx), config));
      co_await qv::async::sleep(100ms);
      // A hanging query sends nothing; in the other cases one message sits in the channel.
      EXPECT_EQ(rx.size(), c.hang ? 0u : 1u) << c.name;
      // Closing the receiver must end the poller from whichever await it is in.
      rx.close();
      auto joined = co_await qv::async::timeout(2s, task.join());
      CO_ASSERT_TRUE(joined);
      EXPECT_TRUE(*joined) << c.name;
    }
    // No failures occurred and ending is silent, so nothing was logged.
    EXPECT_TRUE(capture.records().empty());
  });
}

}  // namespace
