#include "qv-phone/udp_bridge.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "qv-base/co_test.h"
#include "qv-phone/socket_test.h"

namespace qv::udp_bridge {
namespace {

using namespace qv::socket_test;
using asio::ip::udp;
using namespace std::chrono_literals;

// ----- pure parts

TEST(FrameDatagram, PrefixesTheLength) {
  EXPECT_EQ(*frame_datagram({}), (Bytes{0, 0}));
  EXPECT_EQ(*frame_datagram(text("abc")), (Bytes{0, 3, 'a', 'b', 'c'}));
  const Bytes largest(65535, 7);
  auto f = frame_datagram(largest);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 65537u);
  EXPECT_EQ((*f)[0], 0xFF);
  EXPECT_EQ((*f)[1], 0xFF);
  auto too_large = frame_datagram(Bytes(65536, 7));
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().is<ProtocolError::TooLarge>());
}

TEST(AcceptSender, LoopbackOnlyThenPinned) {
  const auto ep = [](const char* ip, std::uint16_t port) { return udp::endpoint(asio::ip::make_address(ip), port); };
  struct Step {
    udp::endpoint sender;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::uint16_t expected_port;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"any_port_pins_the_first",
       0,
       {{ep("10.0.0.1", 5000), false},
        {ep("127.0.0.1", 5000), true},
        {ep("127.0.0.1", 5001), false},
        {ep("127.0.0.2", 5000), false},
        {ep("127.0.0.1", 5000), true}}},
      {"expected_port_first",
       6000,
       {{ep("127.0.0.1", 5000), false}, {ep("127.9.9.9", 6000), true}, {ep("127.0.0.1", 6000), false}}},
      {"ipv6_loopback_is_not_taken", 0, {{ep("::1", 5000), false}, {ep("127.0.0.1", 5000), true}}},
  };
  for (const Case& c : cases) {
    std::optional<udp::endpoint> client;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(accept_sender(c.steps[i].sender, c.expected_port, client), c.steps[i].accepted)
          << c.name << " step " << i;
  }
}

// ----- the bridge against a scripted phone and client over loopback sockets

// True when the stream ends (end of stream or an error) rather than delivering a byte. Not for a
// stream whose end was seen already: Asio waits for a new readiness event then.
async::awaitable<bool> ends(tcp::socket& s) {
  std::uint8_t b;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&b, 1), kUse);
  co_return ec.operator bool();
}

async::awaitable<Bytes> read_frame(tcp::socket& phone) {
  Bytes len = co_await read_n(phone, 2);
  if (len.size() != 2) co_return Bytes{0xEE};
  co_return co_await read_n(phone, std::size_t{len[0]} << 8 | len[1]);
}

Bytes frame(const Bytes& d) { return *frame_datagram(d); }

async::awaitable<Bytes> receive(udp::socket& s, udp::endpoint* from = nullptr) {
  Bytes b(70000);
  udp::endpoint sender;
  auto r = co_await async::either(s.async_receive_from(asio::buffer(b), sender, kUse), async::sleep(5s));
  if (r.index() != 0) co_return text("<nothing>");
  auto [ec, n] = std::get<0>(r);
  b.resize(ec ? 0 : n);
  if (from) *from = sender;
  co_return b;
}

udp::socket bound_udp(async::Executor ex) {
  return udp::socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// A running bridge: `client` and `phone` are the far ends the test plays.
struct Running {
  tcp::socket client;
  tcp::socket phone;
  async::JoinHandle<qv::expected<void, CoreError>> bridge;
  udp::endpoint relay;  // from the success reply
};

const Bytes kAcceptSwitch = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

// Fills the way from `from` to its peer `to` until the system takes no more: the bytes it took.
std::size_t fill(tcp::socket& from, tcp::socket& to) {
  from.set_option(asio::socket_base::send_buffer_size(4096));
  to.set_option(asio::socket_base::receive_buffer_size(4096));
  from.non_blocking(true);
  const Bytes chunk(4096, 0x46);
  std::size_t total = 0;
  for (std::error_code ec; !ec;) total += from.write_some(asio::buffer(chunk), ec);
  from.non_blocking(false);
  return total;
}

// Starts a bridge for an ASSOCIATE with DST.PORT `port`; the phone has read the switch request. With
// `filled`, the way to the client is full first (the bytes in it there), so the bridge's reply waits.
async::awaitable<Running> switching_bridge(std::uint16_t port, std::chrono::steady_clock::duration setup_limit = 1h,
                                           std::size_t* filled = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, client_relay_side] = co_await socket_pair();
  auto [phone, phone_relay_side] = co_await socket_pair();
  if (filled) *filled = fill(client_relay_side, client);
  forwarder::SocksRequest req{mux::PhoneStream(std::move(phone_relay_side)),
                              {5, 3, 0, 1},
                              {0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}};
  auto h = async::spawn(ex, relay(std::move(client_relay_side), std::move(req), setup_limit));
  Running r{std::move(client), std::move(phone), std::move(h), {}};
  EXPECT_EQ(co_await read_n(r.phone, 10), Bytes(kSwitchRequest.begin(), kSwitchRequest.end()));
  co_return r;
}

// Starts a bridge for an ASSOCIATE with DST.PORT `port`, lets the phone answer `answer`, and reads the
// client's reply (10 bytes) when `reply_out` is given.
async::awaitable<Running> start_bridge(std::uint16_t port, Bytes answer, Bytes* reply_out = nullptr) {
  Running r = co_await switching_bridge(port);
  co_await write(r.phone, answer);
  if (reply_out) {
    *reply_out = co_await read_n(r.client, 10);
    if (reply_out->size() == 10 && (*reply_out)[1] == 0)
      r.relay = udp::endpoint(asio::ip::address_v4::loopback(),
                              static_cast<std::uint16_t>((*reply_out)[8] << 8 | (*reply_out)[9]));
  }
  co_return r;
}

TEST(UdpBridge, AnswersWithItsLoopbackSocketAndRelaysBothWays) {
  run([]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Bytes reply;
    Running r = co_await start_bridge(0, kAcceptSwitch, &reply);
    CO_ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
    EXPECT_NE(r.relay.port(), 0);

    udp::socket c = bound_udp(ex);
    // Verbatim, header and FRAG included.
    const Bytes d1 = {0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'q'};
    co_await c.async_send_to(asio::buffer(d1), r.relay, asio::use_awaitable);
    EXPECT_EQ(co_await read_frame(r.phone), d1);
    // Zero bytes, both ways.
    co_await c.async_send_to(asio::buffer(d1.data(), 0), r.relay, asio::use_awaitable);
    EXPECT_EQ(co_await read_frame(r.phone), Bytes{});
    const Bytes empty;
    co_await write(r.phone, frame(empty));
    udp::endpoint from;
    EXPECT_EQ(co_await receive(c, &from), Bytes{});
    EXPECT_EQ(from, r.relay);
    const Bytes d2 = {0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'a', 'n', 's'};
    co_await write(r.phone, frame(d2));
    EXPECT_EQ(co_await receive(c), d2);
    // A large datagram.
    const Bytes big(60000, 0x5A);
    co_await c.async_send_to(asio::buffer(big), r.relay, asio::use_awaitable);
    EXPECT_EQ(co_await read_frame(r.phone), big);
    co_await write(r.phone, frame(big));
    EXPECT_EQ(co_await receive(c), big);

    // The client's end of its connection ends the association, and the phone stream with it.
    r.client.close();
    auto outcome = co_await r.bridge.join();
    CO_ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
    EXPECT_TRUE(co_await ends(r.phone));
  });
}

TEST(UdpBridge, FramesBeforeTheFirstDatagramAreLost) {
  run([]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Bytes reply;
    Running r = co_await start_bridge(0, kAcceptSwitch, &reply);
    co_await write(r.phone, frame(text("early")));
    co_await async::sleep(100ms);  // the bridge has read the early frame by then
    udp::socket c = bound_udp(ex);
    co_await c.async_send_to(asio::buffer(text("hi")), r.relay, asio::use_awaitable);
    EXPECT_EQ(co_await read_frame(r.phone), text("hi"));
    co_await write(r.phone, frame(text("late")));
    EXPECT_EQ(co_await receive(c), text("late"));
  });
}

TEST(UdpBridge, PinsTheClientAddress) {
  run([]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket a = bound_udp(ex);
    udp::socket b = bound_udp(ex);
    {
      // DST.PORT names b: nothing from a gets through, before or after b.
      Bytes reply;
      Running r = co_await start_bridge(b.local_endpoint().port(), kAcceptSwitch, &reply);
      co_await a.async_send_to(asio::buffer(text("from a")), r.relay, asio::use_awaitable);
      co_await b.async_send_to(asio::buffer(text("from b")), r.relay, asio::use_awaitable);
      co_await a.async_send_to(asio::buffer(text("from a again")), r.relay, asio::use_awaitable);
      co_await b.async_send_to(asio::buffer(text("from b again")), r.relay, asio::use_awaitable);
      EXPECT_EQ(co_await read_frame(r.phone), text("from b"));
      EXPECT_EQ(co_await read_frame(r.phone), text("from b again"));
      co_await write(r.phone, frame(text("to b")));
      EXPECT_EQ(co_await receive(b), text("to b"));
    }
    {
      // DST.PORT 0: the first sender is the client from then on.
      Bytes reply;
      Running r = co_await start_bridge(0, kAcceptSwitch, &reply);
      co_await a.async_send_to(asio::buffer(text("a1")), r.relay, asio::use_awaitable);
      co_await b.async_send_to(asio::buffer(text("b1")), r.relay, asio::use_awaitable);
      co_await a.async_send_to(asio::buffer(text("a2")), r.relay, asio::use_awaitable);
      EXPECT_EQ(co_await read_frame(r.phone), text("a1"));
      EXPECT_EQ(co_await read_frame(r.phone), text("a2"));
    }
  });
}

// A refused switch ends the phone stream with a reset: the association is over before it began, and the
// PC keeps no TIME-WAIT for the streams of a phone that refuses every flow's.
TEST(UdpBridge, RefusalAndBadRepliesFromThePhone) {
  struct Case {
    const char* name;
    Bytes answer;
    Bytes client_gets;  // before the end of its connection
    bool ok;            // the bridge's outcome
    std::string error;
    bool phone_reset;  // the phone stream ends with a reset
  };
  const std::vector<Case> cases = {
      {"refused", {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, {5, 7, 0, 1, 0, 0, 0, 0, 0, 0}, true, "", true},
      {"wrong_version", {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {5, 7, 0, 1, 0, 0, 0, 0, 0, 0}, true, "", true},
      {"rsv_not_zero", {5, 0, 1, 1, 0, 0, 0, 0, 0, 0}, {5, 7, 0, 1, 0, 0, 0, 0, 0, 0}, true, "", true},
      {"bad_address_type", {5, 0, 0, 9, 0}, {}, false, "malformed message: socks address type", false},
      {"cut_short", {5, 0, 0}, {}, false, "early eof", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> async::awaitable<void> {
      Running r = co_await start_bridge(0, c.answer);
      if (c.answer.size() < 4) r.phone.shutdown(tcp::socket::shutdown_send);
      // Everything up to the end of the connection.
      EXPECT_EQ(co_await read_n(r.client, 64), c.client_gets);
      auto outcome = co_await r.bridge.join();
      CO_ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->has_value(), c.ok);
      if (!c.ok && !outcome->has_value()) {
        EXPECT_EQ(outcome->error().text(), c.error);
      }
      std::error_code end;
      co_await read_all(r.phone, &end);
      if (c.phone_reset) {
        EXPECT_TRUE(ended_by_reset(end)) << c.name << ": " << end.message();
      }
    });
  }
}

// A phone that never answers the switch holds nothing beyond the setup limit, nor beyond the client's
// own end: both end the bridge quietly and close the client's connection and the phone stream.
TEST(UdpBridge, SilentPhoneIsLetGoAfterTheLimitOrWhenTheClientLeaves) {
  run([]() -> async::awaitable<void> {
    Running limited = co_await switching_bridge(0, 200ms);
    EXPECT_EQ(co_await read_all(limited.client), Bytes{});  // no reply, then the end
    EXPECT_TRUE(co_await ends(limited.phone));
    auto outcome = co_await limited.bridge.join();
    EXPECT_TRUE(outcome.has_value() && outcome->has_value());

    Running left = co_await switching_bridge(0);
    left.client.close();
    auto r = co_await async::either(left.bridge.join(), async::sleep(5s));
    CO_ASSERT_EQ(r.index(), 0u);
    EXPECT_TRUE(std::get<0>(r).has_value() && std::get<0>(r)->has_value());
    EXPECT_TRUE(co_await ends(left.phone));
  });
}

// A client that resets its connection (an engine that let its flow go), while the phone has yet to answer
// the switch or while the association runs, has the phone stream reset as well, so the PC keeps no
// TIME-WAIT towards usbmuxd for it; one that ends its connection in order ends the phone stream in order.
TEST(UdpBridge, AClientThatResetsHasThePhoneStreamReset) {
  for (const bool running : {false, true}) {
    for (const bool resets : {false, true}) {
      run([running, resets]() -> async::awaitable<void> {
        const std::string name = std::string(running ? "running, " : "setting up, ") + (resets ? "reset" : "end");
        Bytes reply;
        auto started = running ? start_bridge(0, kAcceptSwitch, &reply) : switching_bridge(0);
        Running r = co_await std::move(started);
        if (resets) {
          reset(r.client);
        } else {
          r.client.close();
        }
        auto outcome = co_await async::either(r.bridge.join(), async::sleep(5s));
        if (outcome.index() != 0) {
          ADD_FAILURE() << name << ": the bridge did not end";
          co_return;
        }
        std::error_code end;
        co_await read_all(r.phone, &end);
        if (resets) {
          EXPECT_TRUE(ended_by_reset(end)) << name << ": " << end.message();
        } else {
          EXPECT_EQ(end, asio::error::eof) << name << ": " << end.message();
        }
      });
    }
  }
}

// The client ends its connection just as the bridge's success reply goes out: the setup's read of the
// client takes the end but loses the race to the reply, and a later read of that client is never told of
// the end again. The association ends all the same. On one worker, room for the reply and the client's
// end are seen in one look at the socket, the reply's write taken first.
TEST(UdpBridge, AClientThatEndsAsItsReplyGoesOutEndsTheAssociation) {
  async::Runtime rt(async::Runtime::Options{.workers = 1});
  rt.block_on([]() -> async::awaitable<void> {
    std::size_t filled = 0;
    Running r = co_await switching_bridge(0, 1h, &filled);
    co_await write(r.phone, kAcceptSwitch);
    co_await async::sleep(200ms);  // the bridge's reply waits for room by then
    // Nothing of the bridge runs between these: room for the reply, then the client's end.
    Bytes filler(filled);
    asio::read(r.client, asio::buffer(filler));
    r.client.shutdown(tcp::socket::shutdown_send);
    auto outcome = co_await async::either(r.bridge.join(), async::sleep(5s));
    if (outcome.index() != 0) {
      ADD_FAILURE() << "the association was not ended";
      co_return;
    }
    EXPECT_TRUE(std::get<0>(outcome).has_value() && std::get<0>(outcome)->has_value());
    std::error_code end;
    co_await read_all(r.phone, &end);
    EXPECT_EQ(end, asio::error::eof) << end.message();
  }());
}

TEST(UdpBridge, DomainInThePhonesReplyIsReadAndIgnored) {
  run([]() -> async::awaitable<void> {
    const Bytes answer = {5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 0};
    Bytes reply;
    Running r = co_await start_bridge(0, answer, &reply);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{5, 0, 0, 1}));
  });
}

TEST(UdpBridge, ThePhonesEndClosesTheClient) {
  run([]() -> async::awaitable<void> {
    Bytes reply;
    Running r = co_await start_bridge(0, kAcceptSwitch, &reply);
    r.phone.close();
    EXPECT_TRUE(co_await ends(r.client));
    auto outcome = co_await r.bridge.join();
    EXPECT_TRUE(outcome.has_value() && outcome->has_value());
  });
}

// A frame longer than a UDP datagram can carry is dropped alone; the next one is delivered.
TEST(UdpBridge, OversizedFrameFromThePhoneIsDroppedAndTheNextDelivered) {
  run([]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Bytes reply;
    Running r = co_await start_bridge(0, kAcceptSwitch, &reply);
    udp::socket c = bound_udp(ex);
    co_await c.async_send_to(asio::buffer(text("hi")), r.relay, asio::use_awaitable);
    EXPECT_EQ(co_await read_frame(r.phone), text("hi"));
    struct Case {
      std::size_t size;
      bool delivered;
    };
    const std::vector<Case> cases = {{65508, false}, {65535, false}, {65507, true}};
    for (const Case& k : cases) {
      const Bytes datagram = frame(Bytes(k.size, 0x42));
      co_await write(r.phone, datagram);
      co_await write(r.phone, frame(text("next")));
      if (k.delivered) {
        const Bytes got = co_await receive(c);
        EXPECT_EQ(got.size(), k.size);
      }
      EXPECT_EQ(co_await receive(c), text("next")) << "after " << k.size << " bytes";
    }
    EXPECT_FALSE(r.bridge.is_finished());
  });
}

TEST(UdpBridge, RefusedDatagramDoesNotEndTheAssociation) {
  run([]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Bytes reply;
    Running r = co_await start_bridge(0, kAcceptSwitch, &reply);
    auto c = std::make_unique<udp::socket>(bound_udp(ex));
    const udp::endpoint client = c->local_endpoint();
    co_await c->async_send_to(asio::buffer(text("one")), r.relay, asio::use_awaitable);
    EXPECT_EQ(co_await read_frame(r.phone), text("one"));
    // Nothing listens on the client's port any more: the datagrams sent there are refused.
    c.reset();
    co_await write(r.phone, frame(text("lost 1")));
    co_await write(r.phone, frame(text("lost 2")));
    co_await async::sleep(200ms);
    udp::socket again(ex, client);
    co_await again.async_send_to(asio::buffer(text("two")), r.relay, asio::use_awaitable);
    EXPECT_EQ(co_await read_frame(r.phone), text("two"));
    co_await write(r.phone, frame(text("back")));
    // On a slow machine a "lost" datagram may leave the bridge only after the port is bound again.
    Bytes got = co_await receive(again);
    while (got == text("lost 1") || got == text("lost 2")) got = co_await receive(again);
    EXPECT_EQ(got, text("back"));
    EXPECT_FALSE(r.bridge.is_finished());
  });
}

}  // namespace
}  // namespace qv::udp_bridge
