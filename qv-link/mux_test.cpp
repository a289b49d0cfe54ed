// The usbmuxd client against a tiny in-process usbmuxd whose replies each test scripts byte by byte.
#include "qv-link/mux.h"

#include <gtest/gtest.h>

#include <asio/ssl.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv-base/co_test.h"
#include "qv-link/mux_test_support.h"

namespace {

namespace mux = qv::mux;
using asio::ip::tcp;
using mux::test::error_of;
using mux::test::next_event;
using mux::test::run;
using qv::CoreError;
using qv::async::awaitable;
using qv::plist::Dictionary;
using qv::plist::Integer;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;
using Notes = qv::async::Sender<std::string>;

Dictionary mux_dict(std::vector<Dictionary::Entry> entries) { return Dictionary::from_entries(std::move(entries)); }

Bytes frame(const Dictionary& d, std::uint32_t tag = 1) {
  auto bytes = mux::frame_plist(d, tag);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

Bytes header(std::uint32_t length, std::uint32_t version = 1, std::uint32_t type = 8) {
  Bytes h(16);
  const std::uint32_t fields[] = {length, version, type, 1};
  for (int f = 0; f < 4; ++f)
    for (int k = 0; k < 4; ++k) h[4 * f + k] = static_cast<std::uint8_t>(fields[f] >> (8 * k));
  return h;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A message with a valid header and `payload` as it stands.
Bytes with_payload(std::string_view payload) {
  return header(static_cast<std::uint32_t>(16 + payload.size())) + Bytes(payload.begin(), payload.end());
}

Dictionary result(std::int64_t number) {
  return mux_dict({{"MessageType", "Result"}, {"Number", Integer::from_signed(number)}});
}

Dictionary attached(const std::string& serial, std::uint32_t id) {
  return mux_dict({{"DeviceID", Integer::from_unsigned(id)},
                   {"MessageType", "Attached"},
                   {"Properties", mux_dict({{"ConnectionType", "USB"}, {"SerialNumber", serial}})}});
}

// ---- The fake usbmuxd

// What a test scripts for each connection: the accepted socket and a way to tell the test what happened.
using Script = std::function<awaitable<void>(tcp::socket&, Notes&)>;

awaitable<void> serve_one(std::shared_ptr<const Script> script, tcp::socket socket, Notes notes) {
  co_await (*script)(socket, notes);
}

awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Script> script,
                            Notes notes) {
  for (;;) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    qv::async::spawn(acceptor->get_executor(), serve_one(script, std::move(socket), notes));
  }
}

class FakeUsbmuxd {
 public:
  FakeUsbmuxd(qv::async::Executor ex, Script script)
      : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    auto [tx, rx] = qv::async::channel<std::string>(64);
    notes_ = std::move(rx);
    task_ = qv::async::AbortOnDrop<void>(
        qv::async::spawn(ex, accept_loop(acceptor_, std::make_shared<const Script>(std::move(script)), tx)));
  }

  mux::Endpoint endpoint() const { return acceptor_->local_endpoint(); }

  // The next thing a script reported, or "(nothing)" when none came within `limit`.
  awaitable<std::string> note(std::chrono::milliseconds limit = 10s) {
    auto n = co_await qv::async::timeout(limit, notes_.recv());
    co_return n&&* n ? **n : std::string("(nothing)");
  }

 private:
  std::shared_ptr<tcp::acceptor> acceptor_;
  qv::async::Receiver<std::string> notes_;
  qv::async::AbortOnDrop<void> task_;
};

// Script steps.
awaitable<Dictionary> read_request(tcp::socket& s) {
  Bytes head(16);
  std::error_code ec;
  co_await asio::async_read(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Dictionary{};
  auto length = mux::check_header(std::span<const std::uint8_t, 16>(head.data(), 16));
  EXPECT_TRUE(length);
  Bytes payload(length.value_or(0));
  co_await asio::async_read(s, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
  auto d = mux::decode_payload(payload);
  EXPECT_TRUE(d);
  co_return d ? *d : Dictionary{};
}

awaitable<void> send(tcp::socket& s, const Bytes& bytes) {
  std::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}

// Waits until the client closes the connection, then notes "closed".
awaitable<void> note_close(tcp::socket& s, Notes& notes) {
  char buf[4096];
  std::error_code ec;
  while (!ec) co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  co_await notes.send("closed");
}

// Answers every request with `reply`, ends its own sending direction and notes when the client closes.
Script answer(Bytes reply) {
  return [reply](tcp::socket& s, Notes& notes) -> awaitable<void> {
    co_await read_request(s);
    co_await send(s, reply);
    std::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    co_await note_close(s, notes);
  };
}

// Reads the request and never answers.
awaitable<void> silent(tcp::socket& s, Notes& notes) {
  co_await read_request(s);
  co_await note_close(s, notes);
}

// Reads the request, never answers, and notes how the client ended the connection: "reset" or "ended".
awaitable<void> silent_noting_the_end(tcp::socket& s, Notes& notes) {
  co_await read_request(s);
  char buf[4096];
  std::error_code ec;
  while (!ec) co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  bool reset = ec == asio::error::connection_reset;
#if defined(_WIN32)
  reset = reset || ec == asio::error::connection_aborted || ec == asio::error::eof;  // Wine may report either
#endif
  co_await notes.send(reset ? "reset" : "ended");
}

// ---- Tests

TEST(MuxClient, NothingListeningIsUnreachable) {
  run([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    mux::Endpoint closed;
    {
      tcp::acceptor a(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      closed = a.local_endpoint();
    }
    const CoreError unreachable = CoreError::UsbmuxdUnreachable{};
    EXPECT_EQ(error_of(co_await mux::connect(closed)), unreachable);
    EXPECT_EQ(error_of(co_await mux::list_devices(closed)), unreachable);
    EXPECT_EQ(error_of(co_await mux::listen(closed)), unreachable);
    EXPECT_EQ(error_of(co_await mux::read_pair_record(closed, "S")), unreachable);
    EXPECT_EQ(error_of(co_await mux::has_pair_record(closed, "S")), unreachable);
    EXPECT_EQ(error_of(co_await mux::connect_port(closed, 1, 62078)), unreachable);
    EXPECT_EQ(unreachable.text(), "usbmuxd not reachable");
  });
}

// Broken replies fail with the right error, and the client closes the connection.
TEST(MuxClient, BrokenRepliesFailAndClose) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string text;  // a text ending in a space is a prefix
  };
  const Bytes devices = frame(mux_dict({{"DeviceList", qv::plist::Array{}}}));
  const Case cases[] = {
      {"10 header bytes", Bytes(devices.begin(), devices.begin() + 10), "early eof"},
      {"nothing", {}, "early eof"},
      {"half the payload", Bytes(devices.begin(), devices.begin() + 40), "early eof"},
      {"length too large", header(1'048'577) + Bytes(100, ' '), "malformed message: usbmux header"},
      {"length too small", header(15), "malformed message: usbmux header"},
      {"version 2", header(16, 2), "malformed message: usbmux header"},
      {"type 7", header(16, 1, 7), "malformed message: usbmux header"},
      {"empty payload", header(16), "plist: "},
      {"not a plist", with_payload("<<<<<"), "plist: "},
      {"array", with_payload("<plist><array/></plist>"), "malformed message: usbmux plist is not a dictionary"},
      {"no DeviceList", frame(result(0)), "malformed message: DeviceList missing"},
  };
  for (const auto& c : cases) {
    run([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      FakeUsbmuxd fake(ex, answer(c.reply));
      auto r = co_await mux::list_devices(fake.endpoint());
      CO_ASSERT_FALSE(r);
      const std::string text = r.error().text();
      if (c.text.ends_with(' '))
        EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
      else
        EXPECT_EQ(text, c.text) << c.name;
      EXPECT_EQ(r.error().is<CoreError::Io>(), c.text == "early eof") << c.name;
      EXPECT_EQ(co_await fake.note(), "closed") << c.name;
    });
  }
}

// The reply is the next message whatever its tag; an empty device list is no error.
TEST(MuxClient, ReplyTagIsNotCompared) {
  const Bytes two = frame(mux_dict({{"DeviceList", qv::plist::Array{attached("B", 2), attached("A", 1)}}}), 7);
  const Bytes none_listed = frame(mux_dict({{"DeviceList", qv::plist::Array{}}, {"Number", Integer::from_signed(-1)}}));
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    FakeUsbmuxd fake(ex, answer(two));
    auto devices = co_await mux::list_devices(fake.endpoint());
    CO_ASSERT_TRUE(devices);
    EXPECT_EQ(*devices, (std::vector<mux::UsbmuxDevice>{{"A", 1}, {"B", 2}}));

    FakeUsbmuxd empty(ex, answer(none_listed));
    auto none = co_await mux::list_devices(empty.endpoint());
    CO_ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  });
}

TEST(MuxClient, SilentUsbmuxdTimesOutAndIsClosed) {
  run([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    FakeUsbmuxd fake(ex, silent);
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await mux::request(fake.endpoint(), mux::UsbmuxRequest::ListDevices{}, {.reply_timeout = 100ms});
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError(CoreError::Timeout{}));
    EXPECT_EQ(r.error().text(), "timed out waiting for the phone");
    EXPECT_GE(took, 100ms);
    EXPECT_EQ(co_await fake.note(), "closed");
  });
}

// A request given up before its reply, at the time limit or because its caller stopped waiting (a relay
// whose client left), resets its connection: usbmuxd learns at once that nobody waits for the answer,
// and the PC keeps no TIME-WAIT for it.
TEST(MuxClient, ARequestGivenUpResetsItsConnection) {
  for (const bool timed_out : {true, false}) {
    run([timed_out]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      FakeUsbmuxd fake(ex, silent_noting_the_end);
      const mux::Options options{.reply_timeout = timed_out ? 100ms : 1h};
      auto r = co_await qv::async::timeout(200ms, mux::connect_port(fake.endpoint(), 1, 9876, options));
      EXPECT_EQ(r.has_value(), timed_out);
      EXPECT_EQ(co_await fake.note(), "reset") << (timed_out ? "timed out" : "given up");
    });
  }
}

// The one real-time test of the reply limit: 5 s by default.
TEST(MuxClient, DefaultReplyLimitIsFiveSeconds) {
  run([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    FakeUsbmuxd fake(ex, silent);
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await mux::connect_port(fake.endpoint(), 1, 8088);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error_of(r), CoreError(CoreError::Timeout{}));
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 8s);
  });
}

TEST(MuxClient, ConnectPort) {
  const std::string banner = "phone service speaks first";
  const Bytes banner_bytes(banner.begin(), banner.end());
  struct Case {
    const char* name;
    Bytes reply;
    bool ok;
  };
  const Case cases[] = {
      // Service bytes in the same write as the reply stay in the stream.
      {"number 0, more keys",
       frame(mux_dict({{"MessageType", "Result"}, {"Number", Integer::from_signed(0)}, {"Extra", "x"}})) + banner_bytes,
       true},
      {"number 3", frame(result(3)), false},
      {"number -1", frame(result(-1)), false},
      {"no number", frame(mux_dict({{"MessageType", "Result"}})), false},
      {"number a string", frame(mux_dict({{"Number", "0"}})), false},
  };
  for (const auto& c : cases) {
    run([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      FakeUsbmuxd fake(ex, [reply = c.reply](tcp::socket& s, Notes& notes) -> awaitable<void> {
        const Dictionary req = co_await read_request(s);
        const auto* type = req.find("MessageType");
        const auto* id = req.find("DeviceID");
        const auto* port = req.find("PortNumber");
        if (type && *type == qv::plist::Value("Connect") && id && *id == qv::plist::Value(Integer::from_unsigned(5)) &&
            port && *port == qv::plist::Value(Integer::from_unsigned(32498)))
          co_await notes.send("connect 5:62078");
        co_await send(s, reply);
        co_await note_close(s, notes);
      });
      auto stream = co_await mux::connect_port(fake.endpoint(), 5, 62078);
      EXPECT_EQ(co_await fake.note(), "connect 5:62078") << c.name;
      if (!c.ok) {
        EXPECT_EQ(error_of(stream), CoreError(CoreError::PhoneServiceNotReady{})) << c.name;
        EXPECT_EQ(co_await fake.note(), "closed") << c.name;
        co_return;
      }
      CO_ASSERT_TRUE(stream);
      std::string got(banner.size(), '\0');
      EXPECT_FALSE(co_await mux::read_exact(*stream, asio::buffer(got)));
      EXPECT_EQ(got, banner);
      // No time limit once connected: the silent phone side keeps the stream open.
      co_await qv::async::sleep(200ms);
      EXPECT_TRUE(stream->is_open());
      stream->close();
      EXPECT_EQ(co_await fake.note(), "closed");
    });
  }
}

TEST(MuxClient, PairRecordReplies) {
  const Bytes record{'<', 'p', '/', '>'};
  struct Case {
    const char* name;
    Dictionary reply;
    bool has;
    bool readable;
  };
  const Case cases[] = {
      {"data", mux_dict({{"PairRecordData", record}}), true, true},
      {"absent", result(2), false, false},
      {"a string", mux_dict({{"PairRecordData", "not data"}}), true, false},
  };
  for (const auto& c : cases) {
    run([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      FakeUsbmuxd fake(ex, [reply = frame(c.reply)](tcp::socket& s, Notes& notes) -> awaitable<void> {
        const Dictionary req = co_await read_request(s);
        const auto* id = req.find("PairRecordID");
        if (id && *id == qv::plist::Value("SER-1")) co_await notes.send("asked for SER-1");
        co_await send(s, reply);
      });
      auto has = co_await mux::has_pair_record(fake.endpoint(), "SER-1");
      EXPECT_EQ(co_await fake.note(), "asked for SER-1");
      CO_ASSERT_TRUE(has);
      EXPECT_EQ(*has, c.has) << c.name;
      auto bytes = co_await mux::read_pair_record(fake.endpoint(), "SER-1");
      if (c.readable) {
        CO_ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, record);
      } else {
        EXPECT_EQ(error_of(bytes), CoreError(CoreError::Lockdown{"no pairing record for this phone"})) << c.name;
        EXPECT_EQ(error_of(bytes).text(), "lockdown: no pairing record for this phone");
      }
    });
  }
}

TEST(MuxWatch, RefusedListenStartsNoTask) {
  const Dictionary replies[] = {result(1), mux_dict({{"MessageType", "Result"}}), result(-1)};
  for (const auto& reply : replies) {
    run([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      // Events behind the refusal must not be read by anyone: the connection is closed at once.
      FakeUsbmuxd fake(
          ex, [bytes = frame(reply) + frame(attached("A", 1))](tcp::socket& s, Notes& notes) -> awaitable<void> {
            co_await read_request(s);
            co_await send(s, bytes);
            co_await note_close(s, notes);
          });
      auto rx = co_await mux::listen(fake.endpoint());
      CO_ASSERT_FALSE(rx);
      EXPECT_EQ(rx.error().text(), "malformed message: usbmuxd refused Listen");
      EXPECT_TRUE(rx.error().is<CoreError::Protocol>());
      EXPECT_EQ(co_await fake.note(), "closed");
    });
  }
}

// Events that arrive in the same write as the Listen reply are delivered, in order, and the receiver sees
// every queued event before the channel closes, whether usbmuxd closes or sends a malformed message.
TEST(MuxWatch, DeliversEverythingThenCloses) {
  const Bytes events = frame(result(0)) + frame(attached("A", 3), 0) +
                       frame(mux_dict({{"MessageType", "Detached"}, {"DeviceID", Integer::from_unsigned(3)}}), 0) +
                       frame(mux_dict({{"MessageType", "Paired"}, {"DeviceID", Integer::from_unsigned(3)}}), 0);
  const std::vector<mux::UsbmuxEvent> expected = {mux::UsbmuxEvent::Attached{{"A", 3}}, mux::UsbmuxEvent::Detached{3},
                                                  mux::UsbmuxEvent::Other{}};
  const Bytes endings[] = {{}, header(9)};
  for (const auto& ending : endings) {
    const Bytes all = events + ending;
    run([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      FakeUsbmuxd fake(ex, [all](tcp::socket& s, Notes& notes) -> awaitable<void> {
        co_await read_request(s);
        co_await send(s, all);
        std::error_code ec;
        s.shutdown(tcp::socket::shutdown_send, ec);
        co_await note_close(s, notes);
      });
      auto rx = co_await mux::listen(fake.endpoint());
      CO_ASSERT_TRUE(rx);
      // The watch task ends on its own; the connection closes before anything is received.
      EXPECT_EQ(co_await fake.note(), "closed");
      for (const auto& want : expected) {
        auto got = co_await next_event(*rx);
        EXPECT_EQ(got, want);
      }
      auto end = co_await next_event(*rx);
      EXPECT_EQ(end, std::nullopt);
    });
  }
}

// With 32 events queued the watch task holds the next one and reads nothing more: usbmuxd cannot write
// more than the socket buffers take until the receiver takes events. Then everything arrives in order.
TEST(MuxWatch, FullChannelHoldsUsbmuxdBack) {
  constexpr std::uint32_t kSmall = mux::kEventCapacity + 1;
  constexpr int kBig = 48;  // 12 MB, far beyond what socket buffers take
  Bytes all = frame(result(0));
  for (std::uint32_t i = 0; i < kSmall; ++i) {
    const Bytes m = frame(mux_dict({{"MessageType", "Detached"}, {"DeviceID", Integer::from_unsigned(i)}}), 0);
    all.insert(all.end(), m.begin(), m.end());
  }
  const Bytes big = frame(mux_dict({{"MessageType", "Padding"}, {"Data", std::string(256 * 1024, 'x')}}), 0);
  for (int i = 0; i < kBig; ++i) all.insert(all.end(), big.begin(), big.end());
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    FakeUsbmuxd fake(ex, [&all](tcp::socket& s, Notes& notes) -> awaitable<void> {
      co_await read_request(s);
      co_await send(s, all);
      co_await notes.send("all written");
      co_await note_close(s, notes);
    });
    auto rx = co_await mux::listen(fake.endpoint());
    CO_ASSERT_TRUE(rx);
    for (int i = 0; i < 500 && rx->size() < mux::kEventCapacity; ++i) co_await qv::async::sleep(10ms);
    EXPECT_EQ(rx->size(), mux::kEventCapacity);
    EXPECT_EQ(co_await fake.note(300ms), "(nothing)");
    for (std::uint32_t i = 0; i < kSmall; ++i) {
      auto e = co_await next_event(*rx);
      CO_ASSERT_TRUE(e);
      EXPECT_EQ(*e, mux::UsbmuxEvent(mux::UsbmuxEvent::Detached{i}));
    }
    for (int i = 0; i < kBig; ++i) {
      auto e = co_await next_event(*rx);
      CO_ASSERT_TRUE(e);
      EXPECT_TRUE(std::holds_alternative<mux::UsbmuxEvent::Other>(e->kind));
    }
    EXPECT_EQ(co_await fake.note(), "all written");
  });
}

// Dropping the receiver ends the watch task, whether it waits for a message or for room in the channel.
TEST(MuxWatch, DroppedReceiverClosesTheConnection) {
  for (const int events : {0, 40}) {
    run([events]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      Bytes all = frame(result(0));
      for (int i = 0; i < events; ++i) all = all + frame(attached("A", static_cast<std::uint32_t>(i)), 0);
      FakeUsbmuxd fake(ex, [all](tcp::socket& s, Notes& notes) -> awaitable<void> {
        co_await read_request(s);
        co_await send(s, all);
        co_await note_close(s, notes);
      });
      auto rx = co_await mux::listen(fake.endpoint());
      CO_ASSERT_TRUE(rx);
      for (int i = 0; i < 500 && rx->size() < std::min<std::size_t>(events, mux::kEventCapacity); ++i)
        co_await qv::async::sleep(10ms);
      EXPECT_EQ(co_await fake.note(100ms), "(nothing)") << events;
      { auto gone = std::move(*rx); }
      EXPECT_EQ(co_await fake.note(), "closed") << events;
    });
  }
}

// A phone stream carries bytes both ways, can end its sending direction and keep reading, and can sit
// under a TLS stream.
TEST(PhoneStream, HalfCloseAndTls) {
  run([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    FakeUsbmuxd fake(ex, [](tcp::socket& s, Notes&) -> awaitable<void> {
      co_await read_request(s);
      co_await send(s, frame(result(0)));
      // An echo service that answers once its client has finished sending.
      std::string got;
      char buf[256];
      std::error_code ec;
      for (;;) {
        const std::size_t n =
            co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        got.append(buf, n);
      }
      co_await asio::async_write(s, asio::buffer("echo:" + got), asio::redirect_error(asio::use_awaitable, ec));
    });
    auto stream = co_await mux::connect_port(fake.endpoint(), 1, 7);
    CO_ASSERT_TRUE(stream);
    const std::string hello = "hello";
    EXPECT_FALSE(co_await mux::write_all(*stream, asio::buffer(hello)));
    EXPECT_FALSE(stream->shutdown_send());
    std::string answer(10, '\0');
    EXPECT_FALSE(co_await mux::read_exact(*stream, asio::buffer(answer)));
    EXPECT_EQ(answer, "echo:hello");
    char more;
    EXPECT_EQ(co_await mux::read_exact(*stream, asio::buffer(&more, 1)), std::error_code(mux::StreamError::EarlyEof));

    // A stream moved into a TLS stream is still the same open connection.
    asio::ssl::context tls(asio::ssl::context::tls_client);
    asio::ssl::stream<mux::PhoneStream> secured(std::move(*stream), tls);
    EXPECT_TRUE(secured.lowest_layer().is_open());
  });
}

TEST(MuxErrors, OwnTexts) {
  EXPECT_EQ(CoreError(std::error_code(mux::StreamError::EarlyEof)).text(), "early eof");
  EXPECT_EQ(CoreError(std::error_code(mux::StreamError::WriteZero)).text(), "write zero");
}

}  // namespace
