/*
 * Tests of the phone hello: the response-head parser, UUID forms, the compatibility and capability
 * checks, the head reader over socket pairs, and fetch_hello against a FakePhone whose app port
 * serves a scripted reply. Most exchange tests compare only the error text from error_of, so the
 * messages written here are what those tests hold the code to.
 */
#include "qv-phone/phone_hello.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qv-base/co_test.h"
#include "qv-phone/fake_phone_test.h"
#include "qv-phone/socket_test.h"

namespace {

using namespace std::chrono_literals;
using qv::CoreError;
using qv::ProtocolError;
using qv::async::awaitable;
using qv::phone::ResponseHead;
using qv::test::error_of;
using qv::test::FakePhone;
using qv::test::run;
using qv::test::tcp;

std::string text(const CoreError& e) { return e.text(); }

// The error text when the phone closes before a head or a declared body is complete.
const std::string kEarlyEof = "early eof";

TEST(PhoneHead, Parse) {
  struct Case {
    std::string head;
    qv::expected<ResponseHead, ProtocolError> expected;
  };
  // The one error for every refused status line: a version other than HTTP/1.1, a doubled space,
  // lowercase 'http', a code of two characters, a '-' sign, non-digits, or nothing at all.
  const auto status = qv::unexpected(ProtocolError::malformed("http status"));
  // The status line need not end in CRLF and '+20' reads as 20; header names match in any case,
  // blanks around name and value are trimmed, one bad Content-Length leaves the length unknown
  // even beside a good one, 2^64 - 1 is the largest length kept, lines without a colon are
  // skipped, and a byte that is not UTF-8 refuses the whole head.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", ResponseHead{200, 12}},
      {"HTTP/1.1 200", ResponseHead{200, std::nullopt}},
      {"HTTP/1.1 +20 what\r\n\r\n", ResponseHead{20, std::nullopt}},
      {"HTTP/1.1 404 Not Found\r\n\r\n", ResponseHead{404, std::nullopt}},
      {"HTTP/1.1 200 OK\r\n \tcOnTeNt-LeNgTh \t:  +7 \r\n\r\n", ResponseHead{200, 7}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\nContent-Length: 5\r\n\r\n", ResponseHead{200, std::nullopt}},
      {"HTTP/1.1 200 OK\r\nX: a:b\r\nno colon here\r\nContent-Length: 18446744073709551615\r\n\r\n",
       ResponseHead{200, 18446744073709551615u}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", ResponseHead{200, std::nullopt}},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", ResponseHead{200, std::nullopt}},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", ResponseHead{200, std::nullopt}},
      {"HTTP/1.1 200 OK\r\nContent-Length: \xE2\x80\x83"
       "9\r\n\r\n",
       ResponseHead{200, 9}},  // Unicode space
      {"HTTP/1.0 200 OK\r\n\r\n", status},
      {"HTTP/1.1  200 OK\r\n\r\n", status},
      {"http/1.1 200 OK\r\n\r\n", status},
      {"HTTP/1.1 20\r\n\r\n", status},
      {"HTTP/1.1 -20 OK\r\n\r\n", status},
      {"HTTP/1.1 2\xC3\xA4 OK\r\n\r\n", status},
      {"", status},
      {"HTTP/1.1 200 \xFF\r\n\r\n", qv::unexpected(ProtocolError::malformed("http head"))},
  };
  for (const Case& c : cases) EXPECT_EQ(qv::phone::parse_http_response_head(c.head), c.expected) << c.head;
}

TEST(PhoneHello, UuidForms) {
  const std::string h = "6f9619ff-8b86-D011-b42d-00c04fc964ff";
  for (const std::string& ok : std::vector<std::string>{h, "6F9619FF8B86D011B42D00C04FC964FF", "{" + h + "}",
                                                        "urn:uuid:" + h, "URN:UUID:" + h}) {
    EXPECT_TRUE(qv::phone::is_uuid(ok)) << ok;
  }
  // Refused: a digit short, a non-hex 'G', braces around the undashed form, parentheses, a space
  // after 'urn:uuid', a misplaced hyphen, and the empty string.
  for (const std::string& bad : std::vector<std::string>{
           h.substr(1), "6F9619FF8B86D011B42D00C04FC964FG", "{6F9619FF8B86D011B42D00C04FC964FF}", "(" + h + ")",
           "urn:uuid " + h, "6f9619ff-8b86-d011-b42d00c04fc964ff-", std::string()}) {
    EXPECT_FALSE(qv::phone::is_uuid(bad)) << bad;
  }
}

TEST(PhoneHello, CompatibilityAndCapabilities) {
  const qv::phone_api::Hello good{
      "Tarnoplex", 1, "9", "6F9619FF-8B86-D011-B42D-00C04FC964FF", {"udp-over-usb-v1", "socks5-tcp"}, std::nullopt};
  EXPECT_TRUE(qv::phone::check_phone_compatibility(good));
  EXPECT_TRUE(qv::phone::has_capability(good, "udp-over-usb-v1"));
  EXPECT_FALSE(qv::phone::has_capability(good, "session-watch-v1"));

  // Each case changes one field of a copy of good, so that field alone decides the result.
  auto with = [&](auto change) {
    auto h = good;
    change(h);
    return qv::phone::check_phone_compatibility(h);
  };
  const qv::expected<void, ProtocolError> incompatible = qv::unexpected(ProtocolError::incompatible());
  EXPECT_EQ(with([](auto& h) { h.service = "tarnoplex"; }), incompatible);
  EXPECT_EQ(with([](auto& h) { h.protocolVersion = 2; }), incompatible);
  EXPECT_EQ(with([](auto& h) { h.sessionID = h.sessionID.substr(1); }), incompatible);
  EXPECT_EQ(with([](auto& h) { h.capabilities = {"socks5-tcp "}; }), incompatible);
  EXPECT_TRUE(with([](auto& h) { h.version.clear(); }));
}

TEST(PhoneHead, ReaderStopsAtTheBlankLineOrTheLimit) {
  run([]() -> awaitable<void> {
    // A head of exactly 8192 bytes is accepted, and the byte behind it stays in the stream.
    {
      auto [ours, phone] = co_await qv::socket_test::socket_pair();
      std::string head = "HTTP/1.1 200 OK\r\nX: ";
      head += std::string(qv::phone::kMaxHeadBytes - head.size() - 4, 'a') + "\r\n\r\n";
      // The '!' travels in the same write; reading it afterwards shows the reader took nothing
      // behind the blank line.
      co_await qv::test::send_text(phone, head + "!");
      auto got = co_await qv::phone::read_response_head(ours);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(*got, head);
      char next = 0;
      co_await asio::async_read(ours, asio::buffer(&next, 1), asio::use_awaitable);
      EXPECT_EQ(next, '!');
    }
    // 8192 bytes without the blank line: too large after exactly 8192 bytes.
    {
      auto [ours, phone] = co_await qv::socket_test::socket_pair();
      // The 'b' is byte 8193 and must still be readable: the reader stops at the limit without
      // taking one byte more.
      co_await qv::test::send_text(phone, std::string(qv::phone::kMaxHeadBytes, 'a') + "b");
      auto got = co_await qv::phone::read_response_head(ours);
      EXPECT_EQ(error_of(got), "message too large");
      char next = 0;
      co_await asio::async_read(ours, asio::buffer(&next, 1), asio::use_awaitable);
      EXPECT_EQ(next, 'b');
    }
    // The phone closes after the status line.
    {
      auto [ours, phone] = co_await qv::socket_test::socket_pair();
      co_await qv::test::send_text(phone, "HTTP/1.1 200 OK\r\n");
      phone.close();
      EXPECT_EQ(error_of(co_await qv::phone::read_response_head(ours)), kEarlyEof);
    }
  });
}

// A phone whose app answers the hello request with `reply`, then closes (or stays silent with `hold`).
FakePhone app_answering(qv::async::Executor ex, std::string reply, bool hold = false) {
  // Reads one request head, requires it to be the hello request, sends the reply verbatim and,
  // with hold, keeps the connection until the client closes it.
  return FakePhone(ex, {{qv::phone::kAppPort, [reply, hold](tcp::socket& s) -> awaitable<void> {
                           const std::string head = co_await qv::test::read_request_head(s);
                           EXPECT_EQ(head, qv::phone::kHelloRequest);
                           co_await qv::test::send_text(s, reply);
                           if (hold) co_await qv::test::read_until_closed(s);
                         }}});
}

// It lacks the sixth Hello field and its sessionID is no UUID, yet fetch_hello accepts it below,
// so decoding tolerates the missing field and the fetch does not apply the compatibility check's
// UUID rule.
const std::string kBody =
    R"({"service":"Tarnoplex","protocolVersion":1,"version":"2.3.0","sessionID":"S","capabilities":["socks5-tcp"]})";

std::string reply_with(std::string length, std::string body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

TEST(PhoneHello, Exchange) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      // Bytes behind the declared length are never read.
      FakePhone phone = app_answering(ex, reply_with(std::to_string(kBody.size()), kBody + "garbage"), true);
      // The phone holds the connection open, so a client reading to the end would never finish;
      // success shows the read stops at the declared length.
      auto hello = co_await qv::phone::fetch_hello(phone.target());
      CO_ASSERT_TRUE(hello);
      EXPECT_EQ(hello->version, "2.3.0");
      EXPECT_EQ(hello->capabilities, std::vector<std::string>{"socks5-tcp"});
    }
    struct Case {
      std::string reply;
      std::string expected;
    };
    const std::string too_old = "phone app too old";
    // 'phone app too old' stands for any reply lacking a 200 with one usable, nonzero
    // Content-Length within a limit. The phone closes after its short body, so 'too old' rather
    // than early eof for 8193 shows the length is judged before the body is read, while a length
    // of 10 over a 6-byte body does reach the early end.
    const Case cases[] = {
        {reply_with("0", ""), too_old},
        {reply_with("8193", kBody), too_old},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", too_old},
        {"HTTP/1.1 200 OK\r\n\r\n" + kBody, too_old},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\nContent-Length: 3\r\n\r\n{}!", too_old},
        {reply_with("10", "{\"abc\""), kEarlyEof},
        {reply_with("2", "[]"), "json: invalid length 0, expected struct Hello with 6 elements"},
        {"HTTP/1.2 200 OK\r\n\r\n", "malformed message: http status"},
        {"HTTP/1.1 200 \xC3\r\n\r\n", "malformed message: http head"},
        {"HTTP/1.1 200 OK\r\n", kEarlyEof},
    };
    for (const Case& c : cases) {
      FakePhone phone = app_answering(ex, c.reply);
      EXPECT_EQ(error_of(co_await qv::phone::fetch_hello(phone.target())), c.expected) << c.reply;
    }
    {
      // No port is served, so the connection to the app port fails.
      FakePhone refusing(ex, {});
      EXPECT_EQ(error_of(co_await qv::phone::fetch_hello(refusing.target())), "phone service not ready");
    }
  });
}

TEST(PhoneHello, TimeLimitCoversTheConnection) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const qv::phone::HelloOptions quick{200ms};
    {
      // usbmuxd itself never answers the Connect; its own 5 s reply limit is not what ends this.
      FakePhone mute(ex, {{qv::phone::kAppPort, [](tcp::socket&) -> awaitable<void> { co_return; }}},
                     /*answer_connect=*/false);
      // The 2 s bound lies between the 200 ms limit and usbmuxd's 5 s, so the check fails if the
      // limit does not cover the connect.
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(error_of(co_await qv::phone::fetch_hello(mute.target(), quick)), text(CoreError::Timeout{}));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    {
      // The app accepts and never answers; the abandoned exchange closes its connection.
      auto [tx, rx] = qv::async::channel<std::string>(1);
      // The app reads until the client closes and passes what it read through the channel, which
      // shows both that the connection was closed and what had been written.
      FakePhone silent(ex, {{qv::phone::kAppPort, [tx](tcp::socket& s) -> awaitable<void> {
                               auto sender = tx;
                               co_await sender.send(co_await qv::test::read_until_closed(s));
                             }}});
      EXPECT_EQ(error_of(co_await qv::phone::fetch_hello(silent.target(), quick)), text(CoreError::Timeout{}));
      auto seen = co_await qv::async::timeout(2s, rx.recv());
      // seen is empty if the 2 s ran out, and *seen if the channel ended without a value.
      CO_ASSERT_TRUE(seen && *seen);
      EXPECT_EQ(**seen, qv::phone::kHelloRequest);
    }
  });
}

}  // namespace
