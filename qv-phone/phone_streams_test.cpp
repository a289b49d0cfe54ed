#include "qv-phone/phone_streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qv-base/co_test.h"
#include "qv-phone/fake_phone_test.h"
#include "qv-phone/phone_hello.h"
#include "qv-phone/socket_test.h"

namespace {

using namespace std::chrono_literals;
using qv::CoreError;
using qv::ProtocolError;
using qv::SessionEvent;
using qv::async::awaitable;
using qv::phone_api::SharingStatus;
using qv::test::error_of;
using qv::test::FakePhone;
using qv::test::run;
using qv::test::tcp;

constexpr const char* kSession = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

TEST(SessionWatch, Request) {
  using qv::phone::build_watch_request;
  const std::string start =
      std::string("GET /tarnoplex/watch?session=") + kSession + " HTTP/1.1\r\nHost: localhost\r\n";
  EXPECT_EQ(build_watch_request(kSession, std::nullopt, std::nullopt), start + "\r\n");
  EXPECT_EQ(build_watch_request(kSession, "", std::nullopt), start + "\r\n");
  EXPECT_EQ(build_watch_request(kSession,
                                "a- \xC3\x84"
                                "9",
                                std::nullopt),
            start + "X-Quorvanta-Mac: a%2D%20%C3%849\r\n\r\n");
  EXPECT_EQ(build_watch_request(kSession, std::string(70, 'Q'), std::nullopt),
            start + "X-Quorvanta-Mac: " + std::string(64, 'Q') + "\r\n\r\n");
  // The cut counts characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 65; ++i) umlauts += "\xC3\xA4";
  std::string encoded;
  for (int i = 0; i < 64; ++i) encoded += "%C3%A4";
  EXPECT_EQ(build_watch_request("s p", umlauts, 480'000'000),
            "GET /tarnoplex/watch?session=s p HTTP/1.1\r\nHost: localhost\r\nX-Quorvanta-Mac: " + encoded +
                "\r\nX-Quorvanta-Link: usb; speed=480000000\r\n\r\n");
}

TEST(StatusSequence, OnePublisherGrowingRevisions) {
  auto status = [](std::uint64_t revision, std::string instance = kSession) {
    return SharingStatus{"Quorvanta-status", 1, std::move(instance), revision, true, false, false, true};
  };
  const qv::expected<void, ProtocolError> rejected = qv::unexpected(ProtocolError::malformed("status sequence"));
  qv::phone::StatusSequence seq;
  EXPECT_TRUE(qv::phone::check_status_sequence(seq, status(5)));
  EXPECT_TRUE(qv::phone::check_status_sequence(seq, status(6)));
  EXPECT_EQ(qv::phone::check_status_sequence(seq, status(6)), rejected);
  EXPECT_TRUE(qv::phone::check_status_sequence(seq, status(9)));
  EXPECT_EQ(qv::phone::check_status_sequence(seq, status(10, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}")), rejected);
  EXPECT_EQ(seq.revision, 9u);

  for (const SharingStatus& first : {status(0, "not a uuid"), SharingStatus{"quorvanta-status", 1, kSession, 1},
                                     SharingStatus{"Quorvanta-status", 2, kSession, 1}}) {
    qv::phone::StatusSequence fresh;
    EXPECT_EQ(qv::phone::check_status_sequence(fresh, first), rejected) << first.service << first.instance;
    EXPECT_FALSE(fresh.instance);
  }
  qv::phone::StatusSequence from_zero;
  EXPECT_TRUE(qv::phone::check_status_sequence(from_zero, status(0, "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff")));
}

TEST(JsonLines, LengthLimitAndEndOfStream) {
  run([]() -> awaitable<void> {
    auto [ours, phone] = co_await qv::socket_test::socket_pair();
    const std::string longest(qv::phone::kLineLimit - 1, 'a');  // the longest line accepted
    co_await qv::test::send_text(phone, "{}\r\n\n" + longest + "\n" + longest + "b\nnext\npartial");
    phone.close();
    qv::phone::BufferedReader reader(ours);
    std::vector<std::string> results;
    for (int i = 0; i < 4; ++i) {
      auto line = co_await qv::phone::read_line(reader);
      results.push_back(line ? *line : "error: " + line.error().text());
    }
    EXPECT_EQ(results, (std::vector<std::string>{"{}\r", "", longest, "error: message too large"}));
    // Reading goes on right after the byte that made the line too long.
    auto rest = co_await qv::phone::read_line(reader);
    EXPECT_EQ(rest ? *rest : "(error)", "");
    EXPECT_EQ(*co_await qv::phone::read_line(reader), "next");
    EXPECT_EQ(error_of(co_await qv::phone::read_line(reader)), "early eof");
  });
}

// A phone whose app answers the watch request with `reply` and then runs `after`.
FakePhone watch_app(qv::async::Executor ex, std::string reply, qv::async::Sender<std::string> seen,
                    std::function<awaitable<void>(tcp::socket&)> after = {}) {
  return FakePhone(ex, {{qv::phone::kAppPort, [=](tcp::socket& s) -> awaitable<void> {
                           auto notes = seen;
                           co_await notes.send(co_await qv::test::read_request_head(s));
                           co_await qv::test::send_text(s, reply);
                           if (after) co_await after(s);
                         }}});
}

TEST(SessionWatch, SetUp) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = qv::async::channel<std::string>(16);
    auto hold = [](tcp::socket& s) -> awaitable<void> { co_await qv::test::read_until_closed(s); };
    {
      FakePhone phone = watch_app(ex, "HTTP/1.1 200 OK\r\nX-Any: thing\r\n\r\n", tx, hold);
      auto watch = co_await qv::phone::open_session_watch(phone.target(), kSession, "pc", 5);
      CO_ASSERT_TRUE(watch);
      EXPECT_EQ(*co_await rx.recv(), qv::phone::build_watch_request(kSession, "pc", 5));
    }
    for (const std::string reply : {"HTTP/1.1 200 Ok\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n",
                                    "HTTP/1.1 409 Conflict\r\n\r\n", "HTTP/1.1 200 OK \r\n\r\n"}) {
      FakePhone phone = watch_app(ex, reply, tx, hold);
      EXPECT_EQ(error_of(co_await qv::phone::open_session_watch(phone.target(), kSession, std::nullopt, std::nullopt)),
                "phone session changed")
          << reply;
      co_await rx.recv();
    }
    {
      FakePhone phone = watch_app(ex, "HTTP/1.1 200 OK\r\n", tx, hold);
      EXPECT_EQ(error_of(co_await qv::phone::open_session_watch(phone.target(), kSession, std::nullopt, std::nullopt,
                                                                {.head_timeout = 150ms})),
                "timed out waiting for the phone");
    }
  });
}

TEST(SessionWatch, HeldUntilThePhoneActs) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = qv::async::channel<std::string>(16);
    {
      // One byte right behind the head, in the same write: the head reader left it, so the watch ends at once.
      FakePhone phone = watch_app(ex, "HTTP/1.1 200 OK\r\n\r\nx", tx,
                                  [](tcp::socket& s) -> awaitable<void> { co_await qv::test::read_until_closed(s); });
      auto watch = co_await qv::phone::open_session_watch(phone.target(), kSession, std::nullopt, std::nullopt);
      CO_ASSERT_TRUE(watch);
      EXPECT_TRUE(co_await qv::async::timeout(2s, qv::phone::wait_closed(std::move(*watch))));
    }
    {
      // Held until the app closes it.
      FakePhone phone = watch_app(ex, "HTTP/1.1 200 OK\r\n\r\n", tx,
                                  [](tcp::socket&) -> awaitable<void> { co_await qv::async::sleep(200ms); });
      auto watch = co_await qv::phone::open_session_watch(phone.target(), kSession, std::nullopt, std::nullopt);
      CO_ASSERT_TRUE(watch);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(co_await qv::async::timeout(2s, qv::phone::wait_closed(std::move(*watch))));
      EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    }
    {
      // An aborted wait does not complete, and the phone sees the connection close.
      auto [closed_tx, closed_rx] = qv::async::channel<std::string>(1);
      FakePhone phone = watch_app(ex, "HTTP/1.1 200 OK\r\n\r\n", tx, [closed_tx](tcp::socket& s) -> awaitable<void> {
        auto notes = closed_tx;
        co_await notes.send(co_await qv::test::read_until_closed(s));
      });
      auto watch = co_await qv::phone::open_session_watch(phone.target(), kSession, std::nullopt, std::nullopt);
      CO_ASSERT_TRUE(watch);
      auto task = qv::async::spawn(ex, qv::phone::wait_closed(std::move(*watch)));
      co_await qv::async::sleep(50ms);
      task.abort();
      auto joined = co_await task.join();
      EXPECT_TRUE(!joined && joined.error().is_cancelled());
      EXPECT_TRUE(co_await qv::async::timeout(2s, closed_rx.recv()));
    }
  });
}

std::string status_line(std::uint64_t revision, bool dns) {
  return std::string(R"({"service":"Quorvanta-status","version":1,"instance":")") + kSession + R"(","revision":)" +
         std::to_string(revision) + R"(,"running":true,"starting":false,"background":false,"dnsEnabled":)" +
         (dns ? "true" : "false") + "}";
}

// A phone whose status port sends `text` and then holds the connection.
FakePhone status_app(qv::async::Executor ex, std::string text) {
  return FakePhone(ex, {{qv::phone::kStatusPort, [text](tcp::socket& s) -> awaitable<void> {
                           co_await qv::test::send_text(s, text);
                           co_await qv::test::read_until_closed(s);
                         }}});
}

// Runs the status task to its end (or 2 s) and gives the events it sent.
awaitable<std::vector<SessionEvent>> run_status_task(const FakePhone& phone, bool expected_dns) {
  auto [tx, rx] = qv::async::channel<SessionEvent>(qv::kSessionEventCapacity);
  const bool ended =
      co_await qv::async::timeout(2s, qv::phone::relay_sharing_status(phone.target(), tx, 42, expected_dns));
  EXPECT_TRUE(ended);
  std::vector<SessionEvent> events;
  while (auto e = rx.try_recv()) events.push_back(std::move(*e));
  co_return events;
}

TEST(StatusStream, OneDnsChangePerSession) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      // Records matching the switch are dropped; the first that differs is reported once and ends the task.
      FakePhone phone =
          status_app(ex, status_line(5, true) + "\r\n" + status_line(6, true) + "\n" + status_line(7, false) + "\n" +
                             status_line(8, true) + "\n" + status_line(9, false) + "\n");
      auto events = co_await run_status_task(phone, true);
      CO_ASSERT_EQ(events.size(), 1u);
      CO_ASSERT_TRUE(events[0].is<SessionEvent::PhoneDnsChanged>());
      EXPECT_EQ(events[0].session(), 42u);
    }
    for (const std::string& text :
         {status_line(5, true) + "\n" + status_line(6, true) + "\n" + status_line(6, false) + "\n",
          status_line(5, true) + "\n{}\n" + status_line(6, false) + "\n",
          status_line(5, true) + "\n" + std::string(qv::phone::kLineLimit, ' ') + "\n"}) {
      // A rejected record, bad JSON or a long line ends the task silently, whatever follows.
      FakePhone phone = status_app(ex, text);
      EXPECT_TRUE((co_await run_status_task(phone, true)).empty());
    }
    {
      // The end of the stream ends the task too, without an event.
      FakePhone phone(ex, {{qv::phone::kStatusPort, [](tcp::socket& s) -> awaitable<void> {
                              co_await qv::test::send_text(s, status_line(1, true) + "\n");
                            }}});
      EXPECT_TRUE((co_await run_status_task(phone, true)).empty());
    }
  });
}

std::string metrics_line(std::string extra = "") {
  return R"({"service":"Quorvanta-metrics","version":1,"carrier":"Tel")" + extra + "}\n";
}

TEST(MetricsStream, ReaderChecksEveryLine) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    struct Case {
      std::string text;
      std::size_t records;
      std::string end;
    };
    const Case cases[] = {
        {metrics_line() + metrics_line(R"(,"unknown":[1])"), 2, "early eof"},
        {metrics_line() + "{}\n", 1, "malformed message: metrics frame"},
        {R"({"service":"Quorvanta-metrics","version":2})"
         "\n",
         0, "malformed message: metrics frame"},
        {R"({"service":"Quorvanta-metrics","version":1,"loss":"x"})"
         "\n",
         0, "json: invalid type: string \"x\", expected f64 at loss"},
        {metrics_line() + std::string(qv::phone::kLineLimit, ' '), 1, "message too large"},
    };
    for (const Case& c : cases) {
      FakePhone phone(ex, {{qv::phone::kMetricsPort, [text = c.text](tcp::socket& s) -> awaitable<void> {
                              co_await qv::test::send_text(s, text);
                            }}});
      auto [tx, rx] = qv::async::channel<qv::phone_api::PhoneMetrics>(8);
      auto end = co_await qv::phone::stream_metrics(phone.target(), tx);
      EXPECT_EQ(error_of(end), c.end) << c.text;
      EXPECT_EQ(rx.size(), c.records) << c.text;
    }
    {
      // Lines keep the stream open while each comes within the limit; a longer gap ends it.
      FakePhone phone(ex, {{qv::phone::kMetricsPort, [](tcp::socket& s) -> awaitable<void> {
                              for (auto gap : {100ms, 150ms, 150ms, 400ms}) {
                                co_await qv::async::sleep(gap);
                                co_await qv::test::send_text(s, metrics_line());
                              }
                              co_await qv::test::read_until_closed(s);
                            }}});
      auto [tx, rx] = qv::async::channel<qv::phone_api::PhoneMetrics>(8);
      auto end = co_await qv::phone::stream_metrics(phone.target(), tx, {.line_timeout = 300ms});
      EXPECT_EQ(error_of(end), "timed out waiting for the phone");
      EXPECT_EQ(rx.size(), 3u);
    }
  });
}

TEST(MetricsStream, RelayReconnectsAfterEveryEnd) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each connection sends one good line and closes.
    FakePhone phone(ex, {{qv::phone::kMetricsPort, [](tcp::socket& s) -> awaitable<void> {
                            co_await qv::test::send_text(s, metrics_line(R"(,"sharing":true)"));
                            co_await qv::async::sleep(20ms);
                          }}});
    auto [tx, rx] = qv::async::channel<SessionEvent>(qv::kSessionEventCapacity);
    auto task = qv::async::spawn(
        ex, qv::phone::relay_metrics(phone.target(), tx, 3, {.line_timeout = 1s, .retry_pause = 150ms}));
    std::vector<SessionEvent> events;
    while (events.size() < 3) {
      auto event = co_await qv::async::timeout(2s, rx.recv());
      if (!event || !*event) break;
      events.push_back(std::move(**event));
    }
    // Joined before the runtime goes, so that nothing of the task is left to tear down with it.
    task.abort();
    co_await task.join();
    CO_ASSERT_EQ(events.size(), 3u);
    for (const SessionEvent& event : events) {
      auto* metrics = std::get_if<SessionEvent::Metrics>(&event.kind);
      CO_ASSERT_TRUE(metrics != nullptr);
      EXPECT_EQ(metrics->session, 3u);
      EXPECT_EQ(metrics->metrics->carrier, "Tel");
    }
    const auto connects = phone.connects(qv::phone::kMetricsPort);
    CO_ASSERT_TRUE(connects.size() >= 3u);
    for (std::size_t i = 1; i < connects.size(); ++i) EXPECT_GE(connects[i] - connects[i - 1], 150ms);
  });
}

}  // namespace
