#include "qv-phone/resolver.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include "qv-base/co_test.h"
#include "qv-phone/dns_message.h"
#include "qv-phone/socket_options.h"

#include <atomic>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using qv::CoreError;
using qv::async::awaitable;
using qv::resolver::Bytes;

using qv::async::kUse;

Bytes query(std::uint16_t id, std::string_view name, bool rd = true) {
  return *qv::dns::build_query(id, name, qv::dns::kTypeA, rd);
}

std::uint16_t id_of(const Bytes& m) { return static_cast<std::uint16_t>(m[0] << 8 | m[1]); }

// The answer the scripted upstream gives by default: the query turned into a response, with an ID of its
// own so that the resolver's ID replacement shows.
Bytes default_answer(const Bytes& q) {
  Bytes a = q;
  a[0] = 0xBE;
  a[1] = 0xEF;
  a[2] |= 0x80;
  a[3] = 0x80;
  return a;
}

// An upstream that records its queries, answers through a function and can be held until released.
class ScriptedUpstream : public qv::doh::Upstream {
 public:
  std::function<std::optional<Bytes>(const Bytes&)> answer = [](const Bytes& q) { return default_answer(q); };
  qv::async::CancellationToken release;  // while `hold` is set, queries wait for this
  std::atomic<bool> hold{false};
  std::atomic<int> abandoned{0};

  awaitable<std::optional<Bytes>> query(Bytes message) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(message);
    }
    struct Done {
      ScriptedUpstream* self;
      bool finished = false;
      ~Done() {
        if (!finished) ++self->abandoned;
      }
    } done{this};
    if (hold) co_await release.cancelled();
    done.finished = true;
    co_return answer(message);
  }

  std::vector<Bytes> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Bytes> seen_;
};

awaitable<std::optional<Bytes>> udp_receive(udp::socket& socket, std::chrono::milliseconds wait) {
  Bytes buffer(70000);
  udp::endpoint from;
  auto outcome =
      co_await qv::async::either(socket.async_receive_from(asio::buffer(buffer), from, kUse), qv::async::sleep(wait));
  if (outcome.index() == 1) co_return std::nullopt;
  auto [ec, n] = std::get<0>(outcome);
  if (ec) co_return std::nullopt;
  buffer.resize(n);
  co_return buffer;
}

// A UDP client socket on the loopback.
awaitable<udp::socket> udp_client() {
  udp::socket s(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  co_return s;
}

udp::endpoint udp_of(const qv::resolver::Endpoint& e) { return {e.address(), e.port()}; }

awaitable<void> udp_send(udp::socket& s, const qv::resolver::Endpoint& to, const Bytes& message) {
  co_await s.async_send_to(asio::buffer(message), udp_of(to), kUse);
}

awaitable<std::optional<tcp::socket>> tcp_client(const qv::resolver::Endpoint& to) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(to, kUse);
  if (ec) co_return std::nullopt;
  co_return std::move(s);
}

Bytes framed(const Bytes& message) {
  Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size() & 0xFF)};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// One length-prefixed message from a TCP stream, or nothing when the stream ends (or `wait` passes).
awaitable<std::optional<Bytes>> tcp_receive(tcp::socket& s, std::chrono::milliseconds wait) {
  auto read = [](tcp::socket& s) -> awaitable<std::optional<Bytes>> {
    std::array<std::uint8_t, 2> prefix{};
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(prefix), kUse);
    if (ec) co_return std::nullopt;
    Bytes message(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(message), kUse);
    if (ec2) co_return std::nullopt;
    co_return message;
  };
  auto r = co_await qv::async::timeout(wait, read(s));
  co_return r ? std::move(*r) : std::nullopt;
}

// True when the peer closes the stream within `wait` (without sending anything).
awaitable<bool> tcp_closed(tcp::socket& s, std::chrono::milliseconds wait) {
  auto read = [](tcp::socket& s) -> awaitable<bool> {
    std::uint8_t byte;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), kUse);
    co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  auto r = co_await qv::async::timeout(wait, read(s));
  co_return r&&* r;
}

class ResolverTest : public ::testing::Test {
 protected:
  qv::async::Runtime rt{qv::async::Runtime::Options{.workers = 2, .blocking_threads = 1, .thread_name = "qv-test"}};
  std::shared_ptr<ScriptedUpstream> upstream = std::make_shared<ScriptedUpstream>();

  qv::resolver::ResolverConfig config() {
    qv::resolver::ResolverConfig c;
    c.timeout = 2s;
    c.listen = {asio::ip::address_v4::loopback(), 0};
    c.upstream = upstream;
    c.tcp_read_timeout = 300ms;
    return c;
  }
};

// ----- SERVFAIL

TEST(Servfail, BuiltFromTheHeaderAndTheOneQuestion) {
  const Bytes question = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  const Bytes edns = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  const Bytes header = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  Bytes q = header;
  q.insert(q.end(), question.begin(), question.end());
  q.insert(q.end(), edns.begin(), edns.end());
  Bytes expected = {0x12, 0x34, 0x81, 0x82, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), question.begin(), question.end());
  EXPECT_EQ(qv::resolver::servfail(q), expected);

  // Opcode and RD kept; AA and TC cleared; Z, AD and CD cleared.
  Bytes flags = q;
  flags[2] = 0x2F;  // opcode 5, AA, TC, RD
  flags[3] = 0x7F;
  const auto reply = qv::resolver::servfail(flags);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[2], 0xA9);
  EXPECT_EQ((*reply)[3], 0x82);
}

TEST(Servfail, HeaderOnlyWhenTheQuestionCannotBeTaken) {
  const Bytes header = {0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  auto with = [&](Bytes tail, std::uint8_t qdcount = 1) {
    Bytes q = header;
    q[5] = qdcount;
    q.insert(q.end(), tail.begin(), tail.end());
    return q;
  };
  const Bytes header_only = {0xAB, 0xCD, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes one_question = {1, 'a', 0, 0, 1, 0, 1};
  struct Case {
    const char* what;
    Bytes query;
  } cases[] = {
      {"exactly 12 bytes", header},
      {"QDCOUNT 2", with(one_question, 2)},
      {"QDCOUNT 0", with(one_question, 0)},
      {"QDCOUNT 256",
       [&] {
         Bytes q = with(one_question);
         q[4] = 1;
         return q;
       }()},
      {"name runs past the end", with({5, 'a', 'b'})},
      {"label jumps past the end", with({1, 'a', 60})},
      {"type and class cut short", with({1, 'a', 0, 0, 1, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::resolver::servfail(c.query), header_only) << c.what;

  // A byte of 64 or more ends the walk (a compression pointer): the question ends 5 bytes later.
  const Bytes pointer = with({1, 'a', 0xC0, 0x0C, 0, 1, 0, 9});
  const auto reply = qv::resolver::servfail(pointer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 12u + 7u);
  EXPECT_EQ((*reply)[5], 1);
}

TEST(Servfail, NoReplyForResponsesAndShortMessages) {
  Bytes response = query(1, "a.example");
  response[2] |= 0x80;
  EXPECT_FALSE(qv::resolver::servfail(response));
  EXPECT_FALSE(qv::resolver::servfail(Bytes(11, 0)));
  EXPECT_TRUE(qv::resolver::servfail(Bytes(12, 0)));
}

// ----- Resolving, merging and the table

TEST_F(ResolverTest, UdpAnswersWithTheClientsIdAndIgnoresShortDatagrams) {
  rt.block_on([](qv::resolver::ResolverConfig cfg, std::shared_ptr<ScriptedUpstream> up) -> awaitable<void> {
    auto handle = co_await qv::resolver::start(cfg);
    CO_ASSERT_TRUE(handle.has_value());
    auto client = co_await udp_client();

    co_await udp_send(client, handle->local_addr, Bytes(11, 0));
    EXPECT_FALSE(co_await udp_receive(client, 200ms));
    EXPECT_TRUE(up->seen().empty());

    // Twelve bytes are enough to be forwarded, exactly as received.
    const Bytes twelve = {0x11, 0x22, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    co_await udp_send(client, handle->local_addr, twelve);
    auto reply = co_await udp_receive(client, 2000ms);
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, [&] {
      Bytes a = default_answer(twelve);
      a[0] = 0x11;
      a[1] = 0x22;
      return a;
    }());
    EXPECT_EQ(up->seen(), std::vector<Bytes>{twelve});
  }(config(), upstream));
}

TEST_F(ResolverTest, IdenticalQueriesInFlightShareOneExchange) {
  upstream->hold = true;
  rt.block_on([](qv::resolver::ResolverConfig cfg, std::shared_ptr<ScriptedUpstream> up) -> awaitable<void> {
    auto handle = co_await qv::resolver::start(cfg);
    CO_ASSERT_TRUE(handle.has_value());
    auto a = co_await udp_client();
    auto b = co_await udp_client();
    auto c = co_await udp_client();
    const Bytes first = query(0x0101, "merge.example");
    co_await udp_send(a, handle->local_addr, first);
    co_await qv::async::sleep(50ms);
    co_await udp_send(b, handle->local_addr, query(0x0202, "merge.example"));
    // Differs in the RD bit: a key of its own.
    co_await udp_send(c, handle->local_addr, query(0x0303, "merge.example", false));
    co_await qv::async::sleep(100ms);
    up->release.cancel();

    auto ra = co_await udp_receive(a, 2000ms);
    auto rb = co_await udp_receive(b, 2000ms);
    auto rc = co_await udp_receive(c, 2000ms);
    CO_ASSERT_TRUE(ra && rb && rc);
    EXPECT_EQ(id_of(*ra), 0x0101);
    EXPECT_EQ(id_of(*rb), 0x0202);
    EXPECT_EQ(id_of(*rc), 0x0303);
    EXPECT_TRUE(std::equal(ra->begin() + 2, ra->end(), rb->begin() + 2, rb->end()));
    const auto seen = up->seen();
    CO_ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], first);  // the first query exactly as received, ID included

    // One after the other, each after the previous answer: two more exchanges.
    co_await udp_send(a, handle->local_addr, query(7, "merge.example"));
    EXPECT_TRUE(co_await udp_receive(a, 2000ms));
    co_await udp_send(a, handle->local_addr, query(8, "merge.example"));
    EXPECT_TRUE(co_await udp_receive(a, 2000ms));
    EXPECT_EQ(up->seen().size(), 4u);
  }(config(), upstream));
}

TEST_F(ResolverTest, AtMost128KeysInFlightButRepeatsStillJoin) {
  upstream->hold = true;
  rt.block_on([](std::shared_ptr<ScriptedUpstream> up) -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<qv::resolver::detail::Shared>(std::chrono::seconds(5), up);
    std::vector<qv::async::JoinHandle<std::optional<Bytes>>> waiting;
    for (int i = 0; i < 128; ++i) {
      waiting.push_back(qv::async::spawn(
          ex,
          qv::resolver::detail::resolve(ex, shared, query(static_cast<std::uint16_t>(i), "n" + std::to_string(i)))));
    }
    while (up->seen().size() < 128) co_await qv::async::sleep(5ms);
    EXPECT_EQ(shared->in_flight(), 128u);

    // A new key: SERVFAIL at once, nothing sent upstream.
    const Bytes extra = query(999, "one-too-many");
    const auto refused = co_await qv::resolver::detail::resolve(ex, shared, extra);
    EXPECT_EQ(refused, qv::resolver::servfail(extra));
    // A repeat of a key in flight joins it.
    auto repeat = qv::async::spawn(ex, qv::resolver::detail::resolve(ex, shared, query(4242, "n5")));
    co_await qv::async::sleep(20ms);
    EXPECT_EQ(up->seen().size(), 128u);

    up->release.cancel();
    auto answer = co_await repeat.join();
    CO_ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ(id_of(**answer), 4242);
    EXPECT_EQ((**answer)[3], 0x80);  // the upstream's answer, not SERVFAIL
    for (auto& w : waiting) EXPECT_TRUE(co_await w.join());
    EXPECT_EQ(shared->in_flight(), 0u);
  }(upstream));
}

// Copies of one query wait on its exchange as no more than their address and ID, up to the limit per
// query; a copy over it is answered SERVFAIL at once, and every copy that waited gets the answer with its
// own ID.
TEST_F(ResolverTest, CopiesWaitUpToTheLimitAndTheRestAreRefusedAtOnce) {
  upstream->hold = true;
  rt.block_on([](qv::resolver::ResolverConfig cfg, std::shared_ptr<ScriptedUpstream> up) -> awaitable<void> {
    constexpr int kNames = 8, kLimit = 64, kOver = 8;
    cfg.max_waiting_datagrams = kLimit;
    auto handle = co_await qv::resolver::start(cfg);
    CO_ASSERT_TRUE(handle.has_value());
    std::vector<udp::socket> clients;
    for (int k = 0; k < kNames; ++k) {
      clients.push_back(co_await udp_client());
      const std::string name = "copy" + std::to_string(k) + ".example";
      for (int i = 0; i < kLimit + kOver; ++i) {
        co_await udp_send(clients.back(), handle->local_addr, query(static_cast<std::uint16_t>(k << 8 | i), name));
      }
      // One name at a time, so that the resolver's socket never holds more than one name's copies.
      for (int i = kLimit; i < kLimit + kOver; ++i) {
        auto refused = co_await udp_receive(clients.back(), 2000ms);
        CO_ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(*refused, qv::resolver::servfail(query(static_cast<std::uint16_t>(k << 8 | i), name)));
      }
    }
    EXPECT_EQ(up->seen().size(), std::size_t{kNames});

    up->release.cancel();
    for (int k = 0; k < kNames; ++k) {
      std::vector<bool> answered(kLimit, false);
      for (int i = 0; i < kLimit; ++i) {
        auto reply = co_await udp_receive(clients[k], 2000ms);
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ((*reply)[3], 0x80);  // the upstream's answer
        const int id = id_of(*reply);
        CO_ASSERT_TRUE(id >> 8 == k && (id & 0xFF) < kLimit);
        EXPECT_FALSE(answered[id & 0xFF]) << "twice: " << id;
        answered[id & 0xFF] = true;
      }
      EXPECT_FALSE(co_await udp_receive(clients[k], 50ms));
    }
    EXPECT_EQ(up->seen().size(), std::size_t{kNames});
  }(config(), upstream));
}

// One datagram carries at most 65,507 bytes: a longer answer reaches a UDP client as SERVFAIL instead of
// silence, and a TCP client still gets it whole.
TEST_F(ResolverTest, AnAnswerTooLongForADatagramIsServfailOverUdp) {
  rt.block_on([](qv::resolver::ResolverConfig cfg, std::shared_ptr<ScriptedUpstream> up) -> awaitable<void> {
    auto handle = co_await qv::resolver::start(cfg);
    CO_ASSERT_TRUE(handle.has_value());
    auto client = co_await udp_client();
    for (const std::size_t size : {std::size_t{65507}, std::size_t{65508}, std::size_t{65535}}) {
      up->answer = [size](const Bytes& q) {
        Bytes a = default_answer(q);
        a.resize(size, 0x55);
        return a;
      };
      const Bytes q = query(static_cast<std::uint16_t>(size), "large.example");
      co_await udp_send(client, handle->local_addr, q);
      auto reply = co_await udp_receive(client, 2000ms);
      CO_ASSERT_TRUE(reply.has_value());
      if (size <= qv::resolver::kMaxUdpReply) {
        EXPECT_EQ(reply->size(), size);
        EXPECT_EQ(id_of(*reply), id_of(q)) << size;
      } else {
        EXPECT_EQ(*reply, qv::resolver::servfail(q)) << size;
      }
    }
    auto s = co_await tcp_client(handle->local_addr);
    CO_ASSERT_TRUE(s.has_value());
    co_await asio::async_write(*s, asio::buffer(framed(query(5, "large.example"))), kUse);
    auto over_tcp = co_await tcp_receive(*s, 2000ms);
    CO_ASSERT_TRUE(over_tcp.has_value());
    EXPECT_EQ(over_tcp->size(), 65535u);
  }(config(), upstream));
}

TEST_F(ResolverTest, FailedExchangesBecomeServfail) {
  struct Case {
    const char* what;
    std::function<std::optional<Bytes>(const Bytes&)> answer;
  } cases[] = {
      {"no answer", [](const Bytes&) { return std::nullopt; }},
      {"answer of 11 bytes", [](const Bytes&) { return Bytes(11, 0x80); }},
      {"empty answer (204)", [](const Bytes&) { return Bytes{}; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    upstream->answer = c.answer;
    rt.block_on([](std::shared_ptr<ScriptedUpstream> up) -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto shared = std::make_shared<qv::resolver::detail::Shared>(std::chrono::seconds(5), up);
      const Bytes q = query(77, "fail.example");
      EXPECT_EQ(co_await qv::resolver::detail::resolve(ex, shared, q), qv::resolver::servfail(q));
      // A query that is itself a response has no SERVFAIL: no reply at all.
      Bytes response = q;
      response[2] |= 0x80;
      EXPECT_FALSE(co_await qv::resolver::detail::resolve(ex, shared, response));
    }(upstream));
  }
}

TEST_F(ResolverTest, TimeOutAnswersEveryWaiterServfailAndAbandonsTheExchange) {
  upstream->hold = true;  // never released
  rt.block_on([](std::shared_ptr<ScriptedUpstream> up) -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<qv::resolver::detail::Shared>(std::chrono::milliseconds(400), up);
    const auto started = std::chrono::steady_clock::now();
    auto early = qv::async::spawn(ex, qv::resolver::detail::resolve(ex, shared, query(1, "slow.example")));
    co_await qv::async::sleep(300ms);
    auto late = qv::async::spawn(ex, qv::resolver::detail::resolve(ex, shared, query(2, "slow.example")));
    auto r1 = co_await early.join();
    auto r2 = co_await late.join();
    const auto took = std::chrono::steady_clock::now() - started;
    CO_ASSERT_TRUE(r1 && *r1 && r2 && *r2);
    EXPECT_EQ(**r1, *qv::resolver::servfail(query(1, "slow.example")));
    EXPECT_EQ(**r2, *qv::resolver::servfail(query(2, "slow.example")));
    // Counted from the exchange's start, not from the late waiter's arrival.
    EXPECT_LT(took, 650ms);
    EXPECT_EQ(up->abandoned, 1);
    EXPECT_EQ(up->seen().size(), 1u);
  }(upstream));
}

// ----- TCP

TEST_F(ResolverTest, TcpAnswersBackToBackQueriesInOrder) {
  rt.block_on([](qv::resolver::ResolverConfig cfg) -> awaitable<void> {
    auto handle = co_await qv::resolver::start(cfg);
    CO_ASSERT_TRUE(handle.has_value());
    auto s = co_await tcp_client(handle->local_addr);
    CO_ASSERT_TRUE(s.has_value());
    Bytes both = framed(query(1, "first.example"));
    const Bytes second = framed(query(2, "second.example"));
    both.insert(both.end(), second.begin(), second.end());
    co_await asio::async_write(*s, asio::buffer(both), kUse);
    auto r1 = co_await tcp_receive(*s, 2000ms);
    auto r2 = co_await tcp_receive(*s, 2000ms);
    CO_ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(id_of(*r1), 1);
    EXPECT_EQ(id_of(*r2), 2);
    EXPECT_EQ(r1->size(), query(1, "first.example").size());
    EXPECT_EQ(r2->size(), query(2, "second.example").size());
  }(config()));
}

TEST_F(ResolverTest, TcpConnectionsClosedAsTheRulesSay) {
  rt.block_on([](qv::resolver::ResolverConfig cfg, std::shared_ptr<ScriptedUpstream> up) -> awaitable<void> {
    auto handle = co_await qv::resolver::start(cfg);
    CO_ASSERT_TRUE(handle.has_value());

    // A length prefix below 12.
    auto s1 = co_await tcp_client(handle->local_addr);
    const Bytes short_prefix = {0x00, 0x0B};
    co_await asio::async_write(*s1, asio::buffer(short_prefix), kUse);
    EXPECT_TRUE(co_await tcp_closed(*s1, 1000ms));

    // Silence: closed after the read time-out (300 ms here).
    auto s2 = co_await tcp_client(handle->local_addr);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await tcp_closed(*s2, 2000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

    // Half a message, then silence.
    auto s3 = co_await tcp_client(handle->local_addr);
    const Bytes partial = {0x00, 0x20, 1, 2, 3};
    co_await asio::async_write(*s3, asio::buffer(partial), kUse);
    EXPECT_TRUE(co_await tcp_closed(*s3, 2000ms));

    // A query that is itself a response, whose exchange fails: no SERVFAIL, so the connection closes.
    up->answer = [](const Bytes&) { return std::nullopt; };
    auto s4 = co_await tcp_client(handle->local_addr);
    Bytes response = query(9, "qr.example");
    response[2] |= 0x80;
    co_await asio::async_write(*s4, asio::buffer(framed(response)), kUse);
    EXPECT_TRUE(co_await tcp_closed(*s4, 2000ms));

    // An answer too long for the length prefix: closed, nothing written.
    up->answer = [](const Bytes& q) {
      Bytes a = default_answer(q);
      a.resize(65536);
      return a;
    };
    auto s5 = co_await tcp_client(handle->local_addr);
    co_await asio::async_write(*s5, asio::buffer(framed(query(10, "huge.example"))), kUse);
    EXPECT_TRUE(co_await tcp_closed(*s5, 2000ms));
  }(config(), upstream));
}

TEST_F(ResolverTest, SeventeenthTcpConnectionIsClosedAtOnce) {
  rt.block_on([](qv::resolver::ResolverConfig cfg) -> awaitable<void> {
    cfg.tcp_read_timeout = 5s;
    auto handle = co_await qv::resolver::start(cfg);
    CO_ASSERT_TRUE(handle.has_value());
    std::vector<tcp::socket> held;
    for (int i = 0; i < 16; ++i) {
      auto s = co_await tcp_client(handle->local_addr);
      CO_ASSERT_TRUE(s.has_value());
      held.push_back(std::move(*s));
    }
    // Let the accept loop take all sixteen before the next one arrives.
    co_await qv::async::sleep(100ms);
    auto extra = co_await tcp_client(handle->local_addr);
    CO_ASSERT_TRUE(extra.has_value());
    EXPECT_TRUE(co_await tcp_closed(*extra, 1000ms));
    // The sixteen are still served.
    co_await asio::async_write(held[15], asio::buffer(framed(query(3, "still.example"))), kUse);
    EXPECT_TRUE(co_await tcp_receive(held[15], 2000ms));
    // A permit freed by a closed connection lets a new one in.
    held[0].close();
    co_await qv::async::sleep(100ms);
    auto again = co_await tcp_client(handle->local_addr);
    co_await asio::async_write(*again, asio::buffer(framed(query(4, "again.example"))), kUse);
    EXPECT_TRUE(co_await tcp_receive(*again, 2000ms));
  }(config()));
}

// Clients that send queries and never read the answers hold all sixteen connections only until a reply
// has waited the write limit; then their connections close and new clients are served again. Each sends
// more answers' worth than the kernel buffers between it and the resolver (up to about 4 MB) can hold.
TEST_F(ResolverTest, TcpClientsThatDoNotReadLoseTheirSlots) {
  upstream->answer = [](const Bytes& q) {
    Bytes a = default_answer(q);
    a.resize(qv::resolver::kMaxTcpReply);
    return a;
  };
  rt.block_on([](qv::resolver::ResolverConfig cfg) -> awaitable<void> {
    cfg.tcp_read_timeout = 8s;  // far beyond the wait below: only the write limit can free a slot
    cfg.tcp_write_timeout = 1s;
    auto handle = co_await qv::resolver::start(cfg);
    CO_ASSERT_TRUE(handle.has_value());
    const auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::socket> deaf;
    for (int i = 0; i < 16; ++i) {
      tcp::socket s(ex);
      s.open(tcp::v4());
      s.set_option(asio::socket_base::receive_buffer_size(4096));  // before connecting: a small window
      auto [ec] = co_await s.async_connect(handle->local_addr, kUse);
      CO_ASSERT_FALSE(ec);
      Bytes queries;
      for (int q = 0; q < 80; ++q) {
        const Bytes one = framed(query(static_cast<std::uint16_t>(i << 8 | q), "deaf" + std::to_string(i)));
        queries.insert(queries.end(), one.begin(), one.end());
      }
      co_await asio::async_write(s, asio::buffer(queries), kUse);
      deaf.push_back(std::move(s));
    }
    co_await qv::async::sleep(100ms);
    auto refused = co_await tcp_client(handle->local_addr);
    CO_ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(co_await tcp_closed(*refused, 500ms)) << "the sixteen slots were not all taken";

    bool served = false;
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         !served && std::chrono::steady_clock::now() < until;) {
      auto s = co_await tcp_client(handle->local_addr);
      if (s) {
        co_await asio::async_write(*s, asio::buffer(framed(query(1, "reader.example"))), kUse);
        auto reply = co_await tcp_receive(*s, 500ms);
        served = reply && id_of(*reply) == 1;
      }
      if (!served) co_await qv::async::sleep(100ms);
    }
    EXPECT_TRUE(served);
  }(config()));
}

// ----- Start and stop

TEST_F(ResolverTest, PortZeroGivesOnePortForUdpAndTcp) {
  rt.block_on([](qv::resolver::ResolverConfig cfg) -> awaitable<void> {
    auto handle = co_await qv::resolver::start(cfg);
    CO_ASSERT_TRUE(handle.has_value());
    EXPECT_NE(handle->local_addr.port(), 0);
    EXPECT_EQ(handle->local_addr.address(), asio::ip::address_v4::loopback());
    auto s = co_await tcp_client(handle->local_addr);
    EXPECT_TRUE(s.has_value());
  }(config()));
}

TEST_F(ResolverTest, BindFailures) {
  rt.block_on([](qv::resolver::ResolverConfig cfg) -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // UDP port taken: ResolverPortBusy with that port.
    udp::socket taken_udp(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto udp_port = taken_udp.local_endpoint().port();
    cfg.listen = {asio::ip::address_v4::loopback(), udp_port};
    auto r1 = co_await qv::resolver::start(cfg);
    CO_ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error(), CoreError(CoreError::ResolverPortBusy{udp_port}));
    EXPECT_EQ(r1.error().text(), "local DNS port " + std::to_string(udp_port) + " in use");

    // TCP port taken (UDP free): also ResolverPortBusy, and the UDP socket is let go.
    tcp::acceptor taken_tcp(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto tcp_port = taken_tcp.local_endpoint().port();
    cfg.listen = {asio::ip::address_v4::loopback(), tcp_port};
    auto r2 = co_await qv::resolver::start(cfg);
    CO_ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), CoreError(CoreError::ResolverPortBusy{tcp_port}));
    std::error_code ec;
    udp::socket probe(ex);
    probe.open(udp::v4());
    probe.bind(udp::endpoint(asio::ip::address_v4::loopback(), tcp_port), ec);
    EXPECT_FALSE(ec) << ec.message();

    // An address this machine does not have: an Io error with the system's text, not a busy port.
    cfg.listen = {asio::ip::make_address("192.0.2.1"), 5353};
    auto r3 = co_await qv::resolver::start(cfg);
    CO_ASSERT_FALSE(r3.has_value());
    CO_ASSERT_TRUE(r3.error().is<CoreError::Io>());
    EXPECT_EQ(r3.error().text(), std::get<CoreError::Io>(r3.error().kind()).code.message());
  }(config()));
}

TEST(SocketOptions, WhatCountsAsAPortInUse) {
  EXPECT_TRUE(qv::socket_options::is_address_in_use(asio::error::address_in_use));
  EXPECT_FALSE(qv::socket_options::is_address_in_use(asio::error::connection_refused));
  // A port held for exclusive use answers access-denied on Windows; elsewhere access-denied means a
  // privileged port, which is not a busy one.
#ifdef _WIN32
  EXPECT_TRUE(qv::socket_options::is_address_in_use(asio::error::access_denied));
#else
  EXPECT_FALSE(qv::socket_options::is_address_in_use(asio::error::access_denied));
#endif
}

TEST_F(ResolverTest, StoppedResolverAnswersNothingAndForwardingEndsByItself) {
  upstream->hold = true;
  rt.block_on([](qv::resolver::ResolverConfig cfg, std::shared_ptr<ScriptedUpstream> up) -> awaitable<void> {
    cfg.timeout = 300ms;
    auto handle = co_await qv::resolver::start(cfg);
    CO_ASSERT_TRUE(handle.has_value());
    const auto address = handle->local_addr;
    auto client = co_await udp_client();
    co_await udp_send(client, address, query(1, "pending.example"));
    while (up->seen().empty()) co_await qv::async::sleep(5ms);

    { auto released = std::move(*handle); }  // releasing the handle stops the resolver

    // The waiting query gets nothing; the forwarding task gives up at its deadline all the same.
    EXPECT_FALSE(co_await udp_receive(client, 600ms));
    EXPECT_EQ(up->abandoned, 1);
    co_await udp_send(client, address, query(2, "after.example"));
    EXPECT_FALSE(co_await udp_receive(client, 300ms));
    EXPECT_EQ(up->seen().size(), 1u);
    EXPECT_FALSE(co_await tcp_client(address));
  }(config(), upstream));
}

}  // namespace
