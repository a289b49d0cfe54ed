// The relay against an in-process usbmuxd stand-in whose phone-port connections the tests script.
#include "qv-phone/forwarder.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qv-base/co_test.h"
#include "qv-base/stall_watch.h"
#include "qv-phone/socket_test.h"
#include "qv-phone/udp_bridge.h"
#include "testing/support/fake_usbmuxd.h"
#include "testing/support/quick_netns.h"
#include "testing/support/tcp_state.h"
#include "testing/support/two_way.h"

namespace qv::forwarder {
namespace {

using namespace std::chrono_literals;
using namespace qv::socket_test;
using asio::ip::udp;

// A usbmuxd stand-in whose phone-port connections arrive in a channel for the test to play the phone.
struct Phone {
  async::Sender<tcp::socket> tx;
  async::Receiver<tcp::socket> rx;
  std::shared_ptr<std::vector<qv::testing::FakeUsbmuxd::Connect>> connects =
      std::make_shared<std::vector<qv::testing::FakeUsbmuxd::Connect>>();
  std::unique_ptr<qv::testing::FakeUsbmuxd> usbmuxd;

  explicit Phone(async::Executor ex) {
    auto [t, r] = async::channel<tcp::socket>(1024);
    tx = std::move(t);
    rx = std::move(r);
    usbmuxd = std::make_unique<qv::testing::FakeUsbmuxd>(
        ex,
        [tx = tx, connects = connects](tcp::socket s,
                                       qv::testing::FakeUsbmuxd::Connect c) mutable -> async::awaitable<void> {
          connects->push_back(c);
          co_await tx.send(std::move(s));
        });
  }
  phone::PhoneTarget target() const { return {"SERIAL", 7, usbmuxd->endpoint()}; }
  // The next phone-port connection, or an error after 5 s.
  async::awaitable<tcp::socket> next() {
    auto r = co_await async::either(rx.recv(), async::sleep(5s));
    if (r.index() != 0 || !std::get<0>(r)) throw std::runtime_error("no phone connection");
    co_return std::move(*std::get<0>(r));
  }
};

const Bytes kGreeting = {5, 1, 0};
const Bytes kOk = {5, 0};
const Bytes kConnectReply = {5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34};

Bytes connect_request(std::string_view host, std::uint16_t port) {
  const Bytes head = {5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
  const Bytes tail = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  return cat(head, text(host), tail);
}

// A relayed CONNECT: the client end and the phone end, past the phone's reply.
struct Stream {
  tcp::socket client;
  tcp::socket phone;
};

// The client connects from `from` (another loopback address lets a test cut that client off alone).
async::awaitable<Stream> open_stream(Phone& phone, std::uint16_t port,
                                     asio::ip::address_v4 from = asio::ip::address_v4::loopback()) {
  tcp::socket c(co_await asio::this_coro::executor);
  c.open(tcp::v4());
  c.bind({from, 0});
  co_await c.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_await write(c, cat(kGreeting, connect_request("example.test", 443)));
  tcp::socket p = co_await phone.next();
  EXPECT_EQ(co_await read_n(p, 3), kGreeting);
  co_await write(p, kOk);
  EXPECT_EQ(co_await read_n(c, 2), kOk);
  EXPECT_EQ(co_await read_n(p, 19), connect_request("example.test", 443));
  co_await write(p, kConnectReply);
  EXPECT_EQ(co_await read_n(c, 10), kConnectReply);
  co_return Stream{std::move(c), std::move(p)};
}

TEST(Forwarder, ListensOnLoopbackAndForwardsTheExchangeVerbatim) {
  run([]() -> async::awaitable<void> {
    Phone phone(co_await asio::this_coro::executor);
    auto handle = co_await start(phone.target());
    CO_ASSERT_TRUE(handle.has_value());
    EXPECT_NE(handle->port(), 0);
    Stream s = co_await open_stream(phone, handle->port());
    CO_ASSERT_EQ(phone.connects->size(), 1u);
    EXPECT_EQ((*phone.connects)[0].port, 9876);
    EXPECT_EQ((*phone.connects)[0].device_id, 7u);

    // Large transfers both ways at once arrive whole and in order.
    Bytes up(3 << 20), down(2 << 20);
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 13);
    auto [got_up, got_down] = co_await async::both(
        [&]() -> async::awaitable<Bytes> {
          co_await write(s.client, up);
          s.client.shutdown(tcp::socket::shutdown_send);
          co_return co_await read_all(s.client);
        }(),
        [&]() -> async::awaitable<Bytes> {
          co_await write(s.phone, down);
          s.phone.shutdown(tcp::socket::shutdown_send);
          co_return co_await read_all(s.phone);
        }());
    EXPECT_TRUE(got_up == down);
    EXPECT_TRUE(got_down == up);
  });
}

TEST(Forwarder, HalfCloseIsKeptInEachDirection) {
  run([]() -> async::awaitable<void> {
    Phone phone(co_await asio::this_coro::executor);
    auto handle = co_await start(phone.target());
    {
      // The client finishes sending first and still receives the answer.
      Stream s = co_await open_stream(phone, handle->port());
      co_await write(s.client, text("request"));
      s.client.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await read_all(s.phone), text("request"));
      co_await write(s.phone, text("answer"));
      s.phone.shutdown(tcp::socket::shutdown_send);
      std::error_code end;
      EXPECT_EQ(co_await read_all(s.client, &end), text("answer"));
      EXPECT_EQ(end, asio::error::eof);
    }
    {
      // The phone finishes first; the client keeps sending.
      Stream s = co_await open_stream(phone, handle->port());
      co_await write(s.phone, text("banner"));
      s.phone.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await read_all(s.client), text("banner"));
      co_await write(s.client, text("more"));
      s.client.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await read_all(s.phone), text("more"));
    }
  });
}

TEST(Forwarder, ResetIsPassedOnAsReset) {
  run([]() -> async::awaitable<void> {
    Phone phone(co_await asio::this_coro::executor);
    auto handle = co_await start(phone.target());
    {
      Stream s = co_await open_stream(phone, handle->port());
      reset(s.client);
      std::error_code end;
      co_await read_all(s.phone, &end);
      EXPECT_TRUE(ended_by_reset(end)) << end.message();
    }
    {
      Stream s = co_await open_stream(phone, handle->port());
      co_await write(s.phone, text("partial"));
      EXPECT_EQ(co_await read_n(s.client, 7), text("partial"));
      reset(s.phone);
      std::error_code end;
      co_await read_all(s.client, &end);
      EXPECT_TRUE(ended_by_reset(end)) << end.message();
    }
  });
}

// Two-way transfers in which one side resets at a varied point of the upload, many at a time: the side that
// stays learns of a reset, never of an orderly end (a program that reads to the end would take the cut
// transfer for a whole one), whichever of the relay's calls on the leaving side sees the reset first.
// Transfers in which one side ends its sending while the other still sends 8 MB arrive whole, and a side's
// end reaches the other side while the relay's write into the side that ended waits for it to read. A far
// end that ends and then resets while the client says nothing more reaches the client as a reset too.
TEST(Forwarder, EachTransferEndsAsItsSidesEndedIt) {
  using qv::testing::Deaf;
  using qv::testing::Leaving;
  // Natively the race between a read and a write that fail together shows in a few in a hundred; the
  // resets that Wine's server takes while no receive waits show in most.
#if defined(_WIN32)
  constexpr int kBothBusy = 48;
#else
  constexpr int kBothBusy = 160;
#endif
  constexpr int kOneWay = 48;
  struct Case {
    const char* name;
    Leaving leaving;
    std::size_t up, down;
    int transfers;
    Deaf deaf = Deaf::kNobody;
  };
  const std::vector<Case> cases = {
      {"client resets, both ways busy", Leaving::kClientResets, 4 << 20, 4 << 20, kBothBusy},
      {"client resets while it uploads", Leaving::kClientResets, 4 << 20, 0, kOneWay},
      {"far end resets, both ways busy", Leaving::kFarEndResets, 4 << 20, 4 << 20, kBothBusy},
      {"far end resets while it sends", Leaving::kFarEndResets, 1 << 10, 4 << 20, kOneWay},
      {"far end ends first, client uploads 8 MB", Leaving::kNone, 8 << 20, 64 << 10, 8},
      {"client ends first, far end sends 8 MB", Leaving::kNone, 64 << 10, 8 << 20, 8},
      {"far end ends while the upload waits for it", Leaving::kNone, 16 << 20, 64 << 10, 8, Deaf::kFarEnd},
      {"client ends while the download waits for it", Leaving::kNone, 64 << 10, 16 << 20, 8, Deaf::kClient},
      {"far end ends, then resets once it has the whole upload", Leaving::kFarEndEndsThenResets, 1 << 20, 64 << 10, 8},
  };
  constexpr int kAtOnce = 8;
  const auto body = [&] {
    // Eight workers: the completions of the relay's calls reach its task from several threads, in any order.
    async::Runtime rt(async::Runtime::Options{8, 1, "eight-workers"});
    rt.block_on([&]() -> async::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Phone phone(ex);
      auto handle = co_await start(phone.target());
      CO_ASSERT_TRUE(handle.has_value());
      std::mt19937 random(71);
      for (const Case& c : cases) {
        int failed = 0;
        for (int done = 0; done < c.transfers; done += kAtOnce) {
          std::vector<Stream> streams;
          for (int i = 0; i < kAtOnce; ++i) streams.push_back(co_await open_stream(phone, handle->port()));
          std::vector<async::JoinHandle<bool>> transfers;
          for (Stream& s : streams) {
            // Every other one with a side that stays reading slowly.
            const auto rest = std::chrono::microseconds(transfers.size() % 2 ? 1000 : 0);
            // Behind an end, a reset while the client still uploads fails a write: only one after the
            // upload leaves the relay nothing but its watch.
            const std::size_t at = c.leaving == Leaving::kFarEndEndsThenResets ? c.up : random() % (c.up + 1);
            const qv::testing::TransferPlan plan{c.up, c.down, c.leaving, at, rest, c.deaf};
            transfers.push_back(
                async::spawn(ex, [](Stream& s, qv::testing::TransferPlan plan) -> async::awaitable<bool> {
                  auto seen = co_await async::timeout(30s, qv::testing::two_way(s.client, s.phone, plan));
                  const bool kept = seen && qv::testing::as_planned(plan, *seen);
                  if (seen && !kept) ADD_FAILURE() << qv::testing::describe(plan, *seen);
                  co_return kept;
                }(s, plan)));
          }
          for (auto& t : transfers) failed += !(co_await t.join()).value_or(false);
        }
        EXPECT_EQ(failed, 0) << c.name << ": " << failed << " of " << c.transfers << " not as planned";
      }
    }());
  };
#if defined(_WIN32)
  body();
#else
  // A namespace of its own when it can have one: thousands of connections come and go.
  if (::geteuid() != 0 || !qv::testing::in_quick_netns(body).empty()) body();
#endif
}

// Sends from `s` until nothing more goes (three tries in a row, 100 ms apart, find no room): the other
// end reads none of it, so every buffer on the way is full and the relay's write towards it is stuck.
// What went out is added to `*sent`.
async::awaitable<bool> fill(tcp::socket& s, std::size_t* sent = nullptr) {
  s.non_blocking(true);
  Bytes chunk(65536);
  int idle = 0;
  for (int i = 0; i < 2000 && idle < 3; ++i) {
    std::error_code ec;
    const std::size_t n = s.write_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block) {
      ++idle;
      co_await async::sleep(100ms);
    } else {
      if (ec) co_return false;
      if (sent) *sent += n;
      idle = 0;
    }
  }
  co_return idle == 3;
}

// Whether a new client on `port` is served (its greeting reaches the phone) within about 2 s of tries;
// the served client joins `held`.
async::awaitable<bool> served(Phone& phone, std::uint16_t port, std::vector<tcp::socket>& held) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    tcp::socket again = co_await connect_to(port);
    co_await write(again, kGreeting);
    auto r = co_await async::either(phone.rx.recv(), read_all(again));
    if (r.index() == 0) {
      held.push_back(std::move(again));
      co_return true;
    }
    co_await async::sleep(10ms);
  }
  co_return false;
}

// The phone answers, ends its side and resets while the relay's write to it is stuck (a phone whose far
// end refused an upload), all before the relay looks (one worker, held by the test meanwhile): the
// client still gets the answer and the end, and the reset after them. The reset goes out only once the
// relay's system has acknowledged the answer and the end: on loopback a reset may otherwise overtake
// them, and the relay would never see them.
TEST(Forwarder, WhatThePhoneSentBeforeItsResetReachesTheClientFirst) {
  async::Runtime rt(async::Runtime::Options{1, 1, "one-worker"});
  rt.block_on([]() -> async::awaitable<void> {
    Phone phone(co_await asio::this_coro::executor);
    auto handle = co_await start(phone.target());
    Stream s = co_await open_stream(phone, handle->port());
    CO_ASSERT_TRUE(co_await fill(s.client));
    asio::write(s.phone, asio::buffer(text("no\n")));
    s.phone.shutdown(tcp::socket::shutdown_send);
    CO_ASSERT_TRUE(qv::testing::wait_for_tcp_state(s.phone, qv::testing::TcpState::kFinWait2));
    reset(s.phone);
    std::error_code end;
    EXPECT_EQ(co_await read_all(s.client, &end), text("no\n"));
#if defined(_WIN32)  // Wine reports the failed write as a reset even when the phone's end came first
    EXPECT_TRUE(ended_by_reset(end)) << end.message();
#else
    EXPECT_EQ(end, asio::error::eof) << end.message();
#endif
    // Then the reset: the client's sending fails.
    Bytes chunk(65536);
    std::error_code sent;
    for (int i = 0; i < 500 && !sent; ++i) {
      s.client.write_some(asio::buffer(chunk), sent);
      if (sent == asio::error::would_block) sent.clear(), co_await async::sleep(10ms);
    }
    EXPECT_TRUE(sent == asio::error::connection_reset || sent == asio::error::broken_pipe) << sent.message();
  }());
}

// One side resets while the relay's other direction is stuck writing to a side that reads nothing and
// sends a byte now and then (a far end that stalls an upload and keeps its connection alive, or a
// client that stopped reading a download). The relay ends within its limit for passing on what is
// left, resets the other side, and gives back its slot and its usbmuxd connection.
TEST(Forwarder, AResetEndsTheRelayWhileTheOtherDirectionIsStuck) {
  for (const bool client_resets : {true, false}) {
    run([client_resets]() -> async::awaitable<void> {
      const char* name = client_resets ? "client resets" : "phone resets";
      Phone phone(co_await asio::this_coro::executor);
      Options options;
      options.client_slots = 1;
      options.pass_on_limit = 200ms;
      auto handle = co_await start(phone.target(), options);
      Stream s = co_await open_stream(phone, handle->port());
      tcp::socket& leaving = client_resets ? s.client : s.phone;
      tcp::socket& staying = client_resets ? s.phone : s.client;
      CO_ASSERT_TRUE(co_await fill(leaving));
      reset(leaving);
      const Bytes dot = text(".");
      std::error_code ended;
      for (int i = 0; i < 250 && !ended; ++i) {
        staying.write_some(asio::buffer(dot), ended);
        if (!ended) co_await async::sleep(20ms);
      }
      EXPECT_TRUE(ended) << name << ": the relay still holds the other side";
      std::vector<tcp::socket> held;
      EXPECT_TRUE(co_await served(phone, handle->port(), held)) << name << ": the slot is still taken";
    });
  }
}

// The same when the other side neither reads nor sends (a far end that accepts and then hangs, or a
// client that stopped reading), also when that side had ended its sending before, or ends it while the
// relay's write to it is stuck (an end that may wait for that write's result before it goes on): nothing
// the relay does reads the side that left, so only its watch on a stuck write can notice the reset. An
// end (FIN) in its place must not end the relay: the upload still arrives whole once the far end reads.
TEST(Forwarder, AResetIsNoticedWhileTheOtherSideNeitherReadsNorSends) {
  enum class Staying { kSilent, kEndedFirst, kEndsBehindTheStuckWrite };
  struct Case {
    const char* name;
    bool client_leaves;  // else the phone
    bool resets;         // else it ends its sending
    Staying staying = Staying::kSilent;
  };
  const std::vector<Case> cases = {
      {"client resets", true, true},
      {"phone resets", false, true},
      {"client ends", true, false},
      {"client resets after the phone ended", true, true, Staying::kEndedFirst},
      {"phone resets after the client ended", false, true, Staying::kEndedFirst},
      {"client resets after the phone ended behind its upload", true, true, Staying::kEndsBehindTheStuckWrite},
      {"phone resets after the client ended behind its download", false, true, Staying::kEndsBehindTheStuckWrite},
      {"client ends after the phone ended behind its upload", true, false, Staying::kEndsBehindTheStuckWrite},
  };
  for (const Case& c : cases) {
    run([c]() -> async::awaitable<void> {
      Phone phone(co_await asio::this_coro::executor);
      Options options;
      options.client_slots = 1;
      options.reset_watch = 100ms;
      auto handle = co_await start(phone.target(), options);
      Stream s = co_await open_stream(phone, handle->port());
      tcp::socket& leaving = c.client_leaves ? s.client : s.phone;
      tcp::socket& staying = c.client_leaves ? s.phone : s.client;
      if (c.staying == Staying::kEndedFirst) {
        staying.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_all(leaving), Bytes{}) << c.name;
      }
      std::size_t sent = 0;
      CO_ASSERT_TRUE(co_await fill(leaving, &sent));
      if (c.staying == Staying::kEndsBehindTheStuckWrite) {
        staying.shutdown(tcp::socket::shutdown_send);
        co_await async::sleep(5 * options.reset_watch);
      }
      if (!c.resets) {
        leaving.shutdown(tcp::socket::shutdown_send);
        co_await async::sleep(5 * options.reset_watch);
        std::error_code end;
        EXPECT_EQ((co_await read_all(staying, &end)).size(), sent) << c.name;
        EXPECT_EQ(end, asio::error::eof) << c.name << ": " << end.message();
        co_return;
      }
      reset(leaving);
      std::vector<tcp::socket> held;
      EXPECT_TRUE(co_await served(phone, handle->port(), held)) << c.name << ": the slot is still taken";
      bool reset_reached = false;
      for (int i = 0; i < 100 && !(reset_reached = async::peer_reset(staying)); ++i) co_await async::sleep(10ms);
      EXPECT_TRUE(reset_reached) << c.name << ": the relay still holds the other side";
    });
  }
}

// A side that has ended its sending and then leaves (a guest killed after its request, whose stream the
// engine resets; a phone connection usbmuxd drops after the phone's end) ends the relay while the other
// side reads to the end and says nothing: nothing reads the side that ended any more, so only its watch
// can notice. A side that ended and stays may wait for its answer as long as it likes.
TEST(Forwarder, ASideThatEndedAndThenLeavesEndsTheRelay) {
  struct Case {
    const char* name;
    bool client_ends;  // else the phone
    bool then_resets;  // else it waits, and the silent side answers later
  };
  const std::vector<Case> cases = {
      {"client ends, then resets", true, true},
      {"phone ends, then resets", false, true},
      {"client ends and waits", true, false},
      {"phone ends and waits", false, false},
  };
  for (const Case& c : cases) {
    run([c]() -> async::awaitable<void> {
      Phone phone(co_await asio::this_coro::executor);
      Options options;
      options.client_slots = 1;
      options.reset_watch = 100ms;
      auto handle = co_await start(phone.target(), options);
      Stream s = co_await open_stream(phone, handle->port());
      tcp::socket& ending = c.client_ends ? s.client : s.phone;
      tcp::socket& silent = c.client_ends ? s.phone : s.client;
      co_await write(ending, text("request"));
      ending.shutdown(tcp::socket::shutdown_send);
      std::error_code end;
      EXPECT_EQ(co_await read_all(silent, &end), text("request")) << c.name;
      EXPECT_EQ(end, asio::error::eof) << c.name << ": " << end.message();
      if (!c.then_resets) {
        co_await async::sleep(10 * options.reset_watch);
        co_await write(silent, text("answer"));
        silent.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_all(ending, &end), text("answer")) << c.name << ": the relay ended";
        EXPECT_EQ(end, asio::error::eof) << c.name << ": " << end.message();
        co_return;
      }
      reset(ending);
      std::vector<tcp::socket> held;
      EXPECT_TRUE(co_await served(phone, handle->port(), held)) << c.name << ": the slot is still taken";
      bool reset_reached = false;
      for (int i = 0; i < 100 && !(reset_reached = async::peer_reset(silent)); ++i) co_await async::sleep(10ms);
      EXPECT_TRUE(reset_reached) << c.name << ": the relay still holds the other side";
    });
  }
}

// A side that ended its sending and then reads a large answer slowly gets all of it and then the end,
// whichever side it is, while its watch looks at it often: the watch takes no look while the relay's write
// to that side waits (Wine ends such a write short, as if all were sent, when a socket whose peer has ended
// its side is polled). One that resets half-way through is noticed all the same, by that write.
TEST(Forwarder, ASideThatEndedGetsALargeAnswerWholeOrLeavesHalfWay) {
  for (const bool client_ends : {true, false}) {
    for (const bool leaves : {false, true}) {
      run([client_ends, leaves]() -> async::awaitable<void> {
        const std::string name = std::string(client_ends ? "client" : "phone") + (leaves ? " ends, leaves" : " ends");
        Phone phone(co_await asio::this_coro::executor);
        Options options;
        options.client_slots = 1;
        options.reset_watch = 20ms;
        auto handle = co_await start(phone.target(), options);
        Stream s = co_await open_stream(phone, handle->port());
        tcp::socket& ending = client_ends ? s.client : s.phone;
        tcp::socket& answering = client_ends ? s.phone : s.client;
        co_await write(ending, text("request"));
        ending.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_all(answering), text("request")) << name;
        Bytes answer(4 << 20);
        for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        // One that leaves gets an answer without end: the relay's write to it is sure to wait when it goes.
        std::error_code sent;
        auto send_answer = [&]() -> async::awaitable<void> {
          for (int round = 0; round < (leaves ? 1000 : 1) && !sent; ++round) {
            auto [ec, n] = co_await asio::async_write(answering, asio::buffer(answer), async::kUse);
            sent = ec;
          }
          if (!sent) answering.shutdown(tcp::socket::shutdown_send);
        };
        std::error_code end;
        auto read_slowly = [&]() -> async::awaitable<Bytes> {
          Bytes got;
          std::array<std::uint8_t, 65536> buf;
          for (;;) {
            if (leaves && got.size() >= answer.size() / 4) {
              reset(ending);
              co_return got;
            }
            auto [ec, n] = co_await ending.async_read_some(asio::buffer(buf), async::kUse);
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            if (ec) {
              end = ec;
              co_return got;
            }
            co_await async::sleep(5ms);
          }
        };
        const Bytes got = co_await async::both(send_answer(), read_slowly());
        if (!leaves) {
          EXPECT_FALSE(sent) << name << ": " << sent.message();
          EXPECT_EQ(got.size(), answer.size()) << name;
          EXPECT_TRUE(got == answer) << name;
          EXPECT_EQ(end, asio::error::eof) << name << ": " << end.message();
          co_return;
        }
        EXPECT_TRUE(sent) << name << ": the relay still takes the answer";
        std::vector<tcp::socket> held;
        EXPECT_TRUE(co_await served(phone, handle->port(), held)) << name << ": the slot is still taken";
      });
    }
  }
}

// A client that goes while the phone has yet to answer its greeting (an engine that let its flow go) gives
// its slot and its phone connection back at once, whether it ends or resets, and also when it had sent its
// request ahead; the phone connection is reset, so the PC keeps no TIME-WAIT for it. One that sent its
// request ahead and then only ended its side is half-closed: it is relayed once the phone answers, and its
// end passed on.
TEST(Forwarder, AClientThatLeavesWhileThePhoneIsSilentFreesItsSlotAtOnce) {
  enum class Leaves { kEnds, kResets, kResetsAfterItsRequest, kHalfClosesAfterItsRequest };
  for (const Leaves leaves :
       {Leaves::kEnds, Leaves::kResets, Leaves::kResetsAfterItsRequest, Leaves::kHalfClosesAfterItsRequest}) {
    run([leaves]() -> async::awaitable<void> {
      const char* name = leaves == Leaves::kEnds                    ? "ends"
                         : leaves == Leaves::kResets                ? "resets"
                         : leaves == Leaves::kResetsAfterItsRequest ? "resets after its request"
                                                                    : "half-closes after its request";
      const bool ahead = leaves == Leaves::kResetsAfterItsRequest || leaves == Leaves::kHalfClosesAfterItsRequest;
      Phone phone(co_await asio::this_coro::executor);
      Options options;
      options.client_slots = 1;
      options.reset_watch = 100ms;
      auto handle = co_await start(phone.target(), options);
      tcp::socket client = co_await connect_to(handle->port());
      const Bytes request = connect_request("example.test", 443);
      const Bytes hello = ahead ? cat(kGreeting, request) : kGreeting;
      co_await write(client, hello);
      tcp::socket p = co_await phone.next();
      EXPECT_EQ(co_await read_n(p, 3), kGreeting) << name;
      const auto left = std::chrono::steady_clock::now();
      if (leaves == Leaves::kEnds) client.close();
      if (leaves == Leaves::kResets || leaves == Leaves::kResetsAfterItsRequest) reset(client);
      if (leaves == Leaves::kHalfClosesAfterItsRequest) {
        client.shutdown(tcp::socket::shutdown_send);
        co_await async::sleep(5 * options.reset_watch);
        co_await write(p, kOk);
        EXPECT_EQ(co_await read_n(p, request.size()), request) << name;
        co_await write(p, kConnectReply);
        EXPECT_EQ(co_await read_n(client, 12), cat(kOk, kConnectReply)) << name;
        std::error_code end;
        EXPECT_EQ(co_await read_all(p, &end), Bytes{}) << name;
        EXPECT_EQ(end, asio::error::eof) << name << ": " << end.message();
        co_return;
      }
      std::error_code end;
      auto gone = co_await async::timeout(2s, read_all(p, &end));
      EXPECT_TRUE(gone && gone->empty()) << name << ": the phone connection is still open";
      EXPECT_TRUE(ended_by_reset(end)) << name << ": " << end.message();
      EXPECT_LT(std::chrono::steady_clock::now() - left, 2s) << name;
      std::vector<tcp::socket> held;
      EXPECT_TRUE(co_await served(phone, handle->port(), held)) << name << ": the slot is still taken";
    });
  }
}

// A client that goes while usbmuxd has yet to answer the Connect for its phone connection: that usbmuxd
// connection, half made, is reset rather than ended, so the PC keeps no TIME-WAIT for it.
TEST(Forwarder, AClientThatLeavesWhileUsbmuxdIsSilentHasItsConnectionReset) {
  for (const bool resets : {false, true}) {
    run([resets]() -> async::awaitable<void> {
      const char* name = resets ? "resets" : "ends";
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor usbmuxd(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      Options options;
      options.reset_watch = 100ms;
      auto handle = co_await start(phone::PhoneTarget{"SERIAL", 7, usbmuxd.local_endpoint()}, options);
      tcp::socket client = co_await connect_to(handle->port());
      co_await write(client, kGreeting);
      tcp::socket connect = co_await usbmuxd.async_accept(asio::use_awaitable);
      EXPECT_EQ((co_await read_n(connect, 16)).size(), 16u) << name << ": no Connect request";
      if (resets) {
        reset(client);
      } else {
        client.close();
      }
      std::error_code end;
      auto gone = co_await async::timeout(2s, read_all(connect, &end));
      if (!gone) {
        ADD_FAILURE() << name << ": the usbmuxd connection is still open";
        co_return;
      }
      EXPECT_TRUE(ended_by_reset(end)) << name << ": " << end.message();
    });
  }
}

#if !defined(_WIN32)
// A client whose upload stalls at a far end that does nothing, and which then simply closes: its end waits
// behind the upload that the relay holds back, so nothing reaches the relay, and its system gives the
// connection up later without a word (here within seconds). Keep-alive draws the reset out, and the relay
// resets the phone side and gives the slot back; a live client stalled the same way keeps its relay, and
// its upload arrives whole once the far end reads.
TEST(Forwarder, AClientWhoseSystemDroppedItSilentlyGivesItsSlotBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  const std::string error = qv::testing::in_quick_netns([] {
    run([]() -> async::awaitable<void> {
      Phone phone(co_await asio::this_coro::executor);
      Options options;
      options.client_slots = 2;
      options.reset_watch = 100ms;
      options.keep_alive = {1s, 1s, 2};
      auto handle = co_await start(phone.target(), options);
      Stream gone = co_await open_stream(phone, handle->port());
      Stream live = co_await open_stream(phone, handle->port());
      std::size_t live_sent = 0;
      CO_ASSERT_TRUE(co_await fill(gone.client));
      CO_ASSERT_TRUE(co_await fill(live.client, &live_sent));
      gone.client.close();
      bool reset_reached = false;
      for (int i = 0; i < 150 && !(reset_reached = async::peer_reset(gone.phone)); ++i) co_await async::sleep(100ms);
      EXPECT_TRUE(reset_reached) << "the relay still holds the client that went";
      std::vector<tcp::socket> held;
      EXPECT_TRUE(co_await served(phone, handle->port(), held)) << "the slot is still taken";
      EXPECT_FALSE(async::peer_reset(live.phone)) << "the live client lost its relay";
      live.client.shutdown(tcp::socket::shutdown_send);
      std::error_code end;
      EXPECT_EQ((co_await read_all(live.phone, &end)).size(), live_sent);
      EXPECT_EQ(end, asio::error::eof) << end.message();
    });
  });
  if (!error.empty()) GTEST_SKIP() << error;
}
#endif

#if !defined(_WIN32)
// A client that ended its sending and whose packets then vanish (its system gone, or the link to it) sends
// no reset either: only keep-alive can tell, and the relay ends once its probes go unanswered. A live
// client that ended the same way answers them and keeps its relay while the far end stays silent.
TEST(Forwarder, AClientThatEndedAndThenVanishedGivesItsSlotBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  const std::string error = qv::testing::in_quick_netns([] {
    run([]() -> async::awaitable<void> {
      Phone phone(co_await asio::this_coro::executor);
      Options options;
      options.client_slots = 2;
      options.keep_alive = {1s, 1s, 2};
      auto handle = co_await start(phone.target(), options);
      const auto cut_off = asio::ip::make_address_v4("127.0.0.2");
      Stream gone = co_await open_stream(phone, handle->port(), cut_off);
      Stream live = co_await open_stream(phone, handle->port());
      const std::array<Stream*, 2> both_clients{&gone, &live};
      for (Stream* s : both_clients) {
        co_await write(s->client, text("request"));
        s->client.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_all(s->phone), text("request"));
      }
      // Packets to the cut-off address go nowhere from now on (a child process: it runs in this namespace).
      CO_ASSERT_EQ(std::system("ip route add blackhole 127.0.0.2/32 table local"), 0);
      bool reset_reached = false;
      for (int i = 0; i < 300 && !(reset_reached = async::peer_reset(gone.phone)); ++i) co_await async::sleep(100ms);
      EXPECT_TRUE(reset_reached) << "the relay still holds the client that vanished";
      std::vector<tcp::socket> held;
      EXPECT_TRUE(co_await served(phone, handle->port(), held)) << "the slot is still taken";
      EXPECT_FALSE(async::peer_reset(live.phone)) << "the live client lost its relay";
      co_await write(live.phone, text("answer"));
      live.phone.shutdown(tcp::socket::shutdown_send);
      std::error_code end;
      EXPECT_EQ(co_await read_all(live.client, &end), text("answer"));
      EXPECT_EQ(end, asio::error::eof) << end.message();
    });
  });
  if (!error.empty()) GTEST_SKIP() << error;
}
#endif

TEST(Forwarder, BadInputEndsOnlyThatClient) {
  struct Case {
    const char* name;
    Bytes client_sends;
    bool phone_contacted;
    bool then_shutdown;  // the client ends its sending side after the bytes
    Bytes client_gets;   // before the end of its connection
  };
  const std::vector<Case> cases = {
      {"no_methods", {5, 0}, false, false, {}},
      {"version_4", {4, 1, 0}, false, false, {}},
      {"greeting_cut_short", {5, 2, 0}, false, true, {}},
      {"rsv_1", {5, 1, 0, 5, 1, 1, 1, 127, 0, 0, 1, 0, 80}, true, false, kOk},
      {"atyp_2", {5, 1, 0, 5, 1, 0, 2, 1, 2, 3, 4, 5, 6}, true, false, kOk},
      {"request_cut_short", {5, 1, 0, 5, 1, 0}, true, true, kOk},
  };
  run([&]() -> async::awaitable<void> {
    Phone phone(co_await asio::this_coro::executor);
    auto handle = co_await start(phone.target());
    Stream healthy = co_await open_stream(phone, handle->port());
    for (const Case& c : cases) {
      // (No SCOPED_TRACE here: a coroutine may end the scope on another thread.)
      const std::size_t before = phone.connects->size();
      tcp::socket client = co_await connect_to(handle->port());
      co_await write(client, c.client_sends);
      if (c.then_shutdown) client.shutdown(tcp::socket::shutdown_send);
      if (c.phone_contacted) {
        tcp::socket p = co_await phone.next();
        EXPECT_EQ(co_await read_n(p, 3), kGreeting) << c.name;
        co_await write(p, kOk);
        EXPECT_EQ(co_await read_all(client), c.client_gets) << c.name;
        EXPECT_EQ(co_await read_all(p), Bytes{}) << c.name << ": nothing of the bad request reaches the phone";
      } else {
        EXPECT_EQ(co_await read_all(client), c.client_gets) << c.name;
        EXPECT_EQ(phone.connects->size(), before) << c.name;
      }
    }
    // The relayed stream next to them carries on.
    co_await write(healthy.client, text("still here"));
    EXPECT_EQ(co_await read_n(healthy.phone, 10), text("still here"));
    co_await write(healthy.phone, text("me too"));
    EXPECT_EQ(co_await read_n(healthy.client, 6), text("me too"));
  });
}

TEST(Forwarder, PhoneAnswersAndFailuresReachTheClientAsTheyAre) {
  run([]() -> async::awaitable<void> {
    Phone phone(co_await asio::this_coro::executor);
    auto handle = co_await start(phone.target());
    {
      // Only method 2 offered: the greeting goes to the phone whole, its refusal back, then the end.
      tcp::socket c = co_await connect_to(handle->port());
      const Bytes method_2 = {5, 1, 2};
      const Bytes no_method = {5, 0xFF};
      co_await write(c, method_2);
      tcp::socket p = co_await phone.next();
      EXPECT_EQ(co_await read_n(p, 3), method_2);
      co_await write(p, no_method);
      EXPECT_EQ(co_await read_all(c), no_method);
    }
    {
      // BIND goes to the phone unchanged; the phone's reply reaches the client.
      tcp::socket c = co_await connect_to(handle->port());
      const Bytes bind = {5, 2, 0, 1, 10, 0, 0, 1, 0, 21};
      co_await write(c, cat(kGreeting, bind));
      tcp::socket p = co_await phone.next();
      EXPECT_EQ(co_await read_n(p, 3), kGreeting);
      co_await write(p, kOk);
      EXPECT_EQ(co_await read_n(p, 10), bind);
      const Bytes not_supported = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
      co_await write(p, not_supported);
      p.close();
      EXPECT_EQ(co_await read_all(c), cat(kOk, not_supported));
    }
    {
      // usbmuxd cannot reach the phone port: closed without a reply.
      phone.usbmuxd->set_result(3);
      tcp::socket c = co_await connect_to(handle->port());
      co_await write(c, kGreeting);
      EXPECT_EQ(co_await read_all(c), Bytes{});
      phone.usbmuxd->set_result(0);
    }
  });
}

TEST(Forwarder, SilentClientIsClosedAfterTheHandshakeLimit) {
  run([]() -> async::awaitable<void> {
    Phone phone(co_await asio::this_coro::executor);
    Options options;
    options.handshake_timeout = 300ms;
    auto handle = co_await start(phone.target(), options);
    // A relayed stream outlives the handshake limit.
    Stream s = co_await open_stream(phone, handle->port());
    const auto started = std::chrono::steady_clock::now();
    tcp::socket silent = co_await connect_to(handle->port());
    EXPECT_EQ(co_await read_all(silent), Bytes{});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    co_await async::sleep(100ms);
    co_await write(s.client, text("late"));
    EXPECT_EQ(co_await read_n(s.phone, 4), text("late"));
    // A handshake stuck with the phone is closed too, the phone stream with it.
    tcp::socket c = co_await connect_to(handle->port());
    co_await write(c, kGreeting);
    tcp::socket p = co_await phone.next();
    EXPECT_EQ(co_await read_n(p, 3), kGreeting);
    EXPECT_EQ(co_await read_all(c), Bytes{});
    EXPECT_EQ(co_await read_all(p), Bytes{});
  });
}

TEST(Forwarder, AtMost256ClientsAtOnce) {
  run([]() -> async::awaitable<void> {
    Phone phone(co_await asio::this_coro::executor);
    auto handle = co_await start(phone.target());
    std::vector<tcp::socket> held;
    for (std::size_t i = 0; i < kClientSlots; ++i) held.push_back(co_await connect_to(handle->port()));
    // Each of them is being served: the last one's greeting reaches the phone.
    co_await write(held.back(), kGreeting);
    tcp::socket p = co_await phone.next();
    EXPECT_EQ(co_await read_n(p, 3), kGreeting);

    tcp::socket extra = co_await connect_to(handle->port());
    co_await write(extra, kGreeting);
    std::error_code end;
    EXPECT_EQ(co_await read_all(extra, &end), Bytes{});
    EXPECT_EQ(phone.connects->size(), 1u);

    // One ends; the next client is served once its slot is given back.
    held.front().close();
    EXPECT_TRUE(co_await served(phone, handle->port(), held));
  });
}

TEST(Forwarder, SelfTest) {
  run([]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Phone phone(ex);
    auto handle = co_await start(phone.target());
    // The phone's side of one self-test: it answers the greeting with `answer` (none: never).
    auto play_phone = [&phone](std::optional<Bytes> answer) -> async::awaitable<void> {
      tcp::socket p = co_await phone.next();
      co_await read_n(p, 3);
      if (answer) co_await write(p, *answer);
      co_await read_all(p);
    };
    auto accepting = async::spawn(ex, play_phone(kOk));
    auto rtt = co_await round_trip(handle->port(), 5s);
    EXPECT_TRUE(rtt.has_value());
    co_await accepting.join();
    accepting = async::spawn(ex, play_phone(kOk));
    EXPECT_TRUE(co_await probe(handle->port(), 5s));
    co_await accepting.join();
    auto refusing = async::spawn(ex, play_phone(Bytes{5, 0xFF}));
    EXPECT_FALSE(co_await probe(handle->port(), 5s));
    co_await refusing.join();
    auto silent = async::spawn(ex, play_phone(std::nullopt));
    EXPECT_FALSE(co_await round_trip(handle->port(), 200ms));
    // Released: nothing listens on the port any more.
    const std::uint16_t port = handle->port();
    handle = qv::unexpected(CoreError(CoreError::Timeout{}));
    co_await silent.join();
    EXPECT_FALSE(co_await probe(port, 1s));
  });
}

TEST(Forwarder, ReleasingTheHandleClosesEveryConnection) {
  run([]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Phone phone(ex);
    auto handle = co_await start(phone.target());
    const std::uint16_t port = handle->port();
    std::vector<Stream> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(co_await open_stream(phone, port));
    // A transfer in flight on each.
    for (auto& s : streams) co_await write(s.client, Bytes(100000, 1));

    // A UDP association.
    tcp::socket assoc = co_await connect_to(port);
    const Bytes associate = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await write(assoc, cat(kGreeting, associate));
    tcp::socket up = co_await phone.next();
    co_await read_n(up, 3);
    co_await write(up, kOk);
    EXPECT_EQ(co_await read_n(up, 10), Bytes(udp_bridge::kSwitchRequest.begin(), udp_bridge::kSwitchRequest.end()));
    const Bytes switched = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await write(up, switched);
    EXPECT_EQ(co_await read_n(assoc, 2), kOk);
    const Bytes reply = co_await read_n(assoc, 10);
    CO_ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));

    // A client still in its handshake.
    tcp::socket waiting = co_await connect_to(port);

    handle = qv::unexpected(CoreError(CoreError::Timeout{}));  // releases the handle
    for (auto& s : streams) {
      co_await read_all(s.client);
      co_await read_all(s.phone);
    }
    EXPECT_EQ(co_await read_all(assoc), Bytes{});
    co_await read_all(up);
    EXPECT_EQ(co_await read_all(waiting), Bytes{});
    tcp::socket late(ex);
    auto [ec] = co_await late.async_connect({asio::ip::address_v4::loopback(), port}, kUse);
    EXPECT_TRUE(ec) << "the listener is closed";
  });
}

}  // namespace
}  // namespace qv::forwarder
