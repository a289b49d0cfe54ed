/*
 * Tests DohUpstream against FakeApp, a TCP server on the loopback address whose script decides the
 * response to each request. FakeApp records the requests it reads and counts connections,
 * connector calls and closes made by the client. Each test runs as a coroutine under
 * `Runtime::block_on` and builds its upstream with `with_connector`, so queries travel over local
 * TCP streams wrapped as PhoneStream. Together the tests check connection reuse, the idle limit,
 * the single retry, failed answers, body framings, connect failures and abandoned queries.
 */
#include "qv-phone/doh.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include "qv-base/co_test.h"

#include <atomic>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using qv::CoreError;
using qv::async::awaitable;
using qv::doh::Bytes;
using qv::doh::DohUpstream;

using qv::async::kUse;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The length comes from the body, so an echo of "q0" yields "answer:q0" with "Content-Length: 9".
std::string ok_response(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A scripted stand-in for the app's HTTP endpoint on 127.0.0.1: reads requests (head and
// Content-Length body) on every connection and does what the script says with each.
class FakeApp {
 public:
  // `connection` numbers connections in the order they were accepted, from 0; `index` numbers
  // requests within one connection, from 0.
  struct Request {
    int connection;
    int index;  // on its connection
    std::string head;
    Bytes body;
  };
  // `serve` applies the action in this order: wait, write, then hold or close. With neither hold
  // nor close set, it goes on to read the next request on the same connection.
  struct Action {
    std::string write = {};           // sent as the response (may be partial or broken)
    bool close = false;               // close the connection after writing
    bool hold = false;                // never answer; wait for the client to close
    std::function<bool()> wait = {};  // when set, the response waits until it holds
  };
  using Script = std::function<Action(const Request&)>;

  // The accept loop starts at once and shares State with the server tasks, which keep it alive
  // after this object is gone.
  FakeApp(asio::any_io_executor ex, Script script) : s_(std::make_shared<State>(ex, std::move(script))) {
    qv::async::spawn(ex, accept_loop(s_));
  }
  // Closing the acceptor makes the pending accept fail, which ends accept_loop. Connections
  // already accepted keep being served.
  ~FakeApp() {
    std::error_code ignored;
    s_->acceptor.close(ignored);
  }

  // The acceptor is bound to port 0, so this is the free port the system chose.
  std::uint16_t port() const { return s_->acceptor.local_endpoint().port(); }
  int connections() const { return s_->connections; }
  int closed_by_client() const { return s_->closed_by_client; }
  std::vector<Request> requests() {
    std::lock_guard lk(s_->mu);
    return s_->requests;
  }

  // Opens a stream to this app, as phone::connect would to the phone's port; counts the calls.
  DohUpstream::Connector connector() {
    // The lambda holds the shared State, so the counter stays valid as long as the upstream keeps
    // its connector.
    return [s = s_, port = port()]() {
      // The call is counted before connecting, so connect attempts that fail are counted as well.
      ++s->connects;
      return connect_local(port);
    };
  }
  int connects() const { return s_->connects; }

 private:
  // Shared with the server's tasks, which may outlive the FakeApp by a little.
  struct State {
    State(asio::any_io_executor ex, Script s)
        : acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), script(std::move(s)) {}
    tcp::acceptor acceptor;
    Script script;
    std::mutex mu;
    std::vector<Request> requests;
    // These are atomic because the server tasks change them, possibly on another worker thread,
    // while the test coroutine reads them.
    std::atomic<int> connections{0}, closed_by_client{0}, connects{0};
  };

  static awaitable<qv::expected<qv::mux::PhoneStream, CoreError>> connect_local(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kUse);
    if (ec) co_return qv::unexpected(CoreError(ec));
    co_return qv::mux::PhoneStream(std::move(s));
  }

  // A failed accept, as when the destructor closes the acceptor, ends the loop. `n` gives each
  // connection its number.
  static awaitable<void> accept_loop(std::shared_ptr<State> self) {
    int n = 0;
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kUse);
      if (ec) co_return;
      ++self->connections;
      qv::async::spawn(socket.get_executor(), serve(self, std::move(socket), n++));
    }
  }

  // Bytes read past the end of one request stay in `pending` and start the next request on the
  // same connection.
  static awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket, int connection) {
    std::string pending;
    char buf[4096];
    for (int index = 0;; ++index) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUse);
        // A failed read before a complete request means the client ended the connection; that is
        // the only case counted as closed by the client.
        if (ec) {
          ++self->closed_by_client;
          co_return;
        }
        pending.append(buf, n);
      }
      // The head includes its blank line, so `end + 4` covers the final "\r\n\r\n".
      Request r{connection, index, pending.substr(0, end + 4), {}};
      pending.erase(0, end + 4);
      const auto cl = r.head.find("Content-Length: ");
      // Matches the exact spelling the client writes. The offset 16 skips "Content-Length: ", and
      // stoul stops at the "\r" after the digits.
      const std::size_t length = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
      while (pending.size() < length) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUse);
        if (ec) {
          ++self->closed_by_client;
          co_return;
        }
        pending.append(buf, n);
      }
      r.body = bytes(pending.substr(0, length));
      pending.erase(0, length);
      {
        std::lock_guard lk(self->mu);
        self->requests.push_back(r);
      }
      // The request is recorded before the script runs, so it shows in requests() even when the
      // action closes or holds.
      const Action a = self->script(r);
      while (a.wait && !a.wait()) co_await qv::async::sleep(1ms);
      if (!a.write.empty()) co_await asio::async_write(socket, asio::buffer(a.write), kUse);
      // Any completion of this read ends the task, but only an error counts as a close by the
      // client.
      if (a.hold) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUse);
        if (ec) ++self->closed_by_client;
        co_return;
      }
      // Returning destroys the socket, so here the server ends the connection, and the close is
      // not counted as the client's.
      if (a.close) co_return;
    }
  }

  std::shared_ptr<State> s_;
};

// Answers every request with "answer:" and its body.
FakeApp::Action echo(const FakeApp::Request& r) {
  return {.write = ok_response("answer:" + std::string(r.body.begin(), r.body.end()))};
}

// The streams come from the connector, which never looks at this target.
qv::phone::PhoneTarget target() { return {"00008030-001A2B3C4D5E6F70", 1, {asio::ip::address_v4::loopback(), 1}}; }

// Polls up to 200 times at 5 ms, about one second, and returns quietly either way; the assertion
// that follows reports the outcome.
awaitable<void> eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200 && !condition(); ++i) co_await qv::async::sleep(5ms);
}

class DohTest : public ::testing::Test {
 protected:
  // Two workers, so the server tasks and the client may run on different threads.
  qv::async::Runtime rt{qv::async::Runtime::Options{.workers = 2, .blocking_threads = 1, .thread_name = "qv-test"}};
};

TEST_F(DohTest, SendsThePostAndReusesTheConnection) {
  rt.block_on([]() -> awaitable<void> {
    const auto ex_app = co_await asio::this_coro::executor;  // g++ 12 destroys a temporary lambda twice when its
                                                             // full-expression holds a co_await
    FakeApp app(ex_app, echo);
    auto up = DohUpstream::with_connector(target(), app.connector());
    // Creating the upstream opens nothing.
    EXPECT_EQ(up->idle_count(), 0u);

    auto a1 = co_await up->query(bytes("query-one"));
    CO_ASSERT_TRUE(a1.has_value());
    EXPECT_EQ(*a1, bytes("answer:query-one"));
    // Once answered, the connection is back on the idle stack.
    EXPECT_EQ(up->idle_count(), 1u);

    auto a2 = co_await up->query(bytes("query-two"));
    CO_ASSERT_TRUE(a2.has_value());
    EXPECT_EQ(*a2, bytes("answer:query-two"));
    EXPECT_EQ(app.connections(), 1);
    EXPECT_EQ(up->idle_count(), 1u);

    const auto requests = app.requests();
    CO_ASSERT_EQ(requests.size(), 2u);
    // The exact request: Content-Length 9 is the size of "query-one".
    EXPECT_EQ(requests[0].head,
              "POST /dns-query HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/dns-message\r\n"
              "Accept: application/dns-message\r\nContent-Length: 9\r\n\r\n");
    EXPECT_EQ(requests[0].body, bytes("query-one"));
    // The second request went over the first connection as its second request.
    EXPECT_EQ(requests[1].connection, 0);
    EXPECT_EQ(requests[1].index, 1);
  }());
}

TEST_F(DohTest, FiveConcurrentQueriesLeaveFourIdleConnections) {
  rt.block_on([]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::atomic<int> arrived{0};
    // Each request is answered only once all five have arrived, so none can reuse another's connection.
    FakeApp app(ex, [&arrived](const FakeApp::Request& r) {
      ++arrived;
      auto a = echo(r);
      // No answer is sent until all five requests are in, so each query has to open its own
      // connection.
      a.wait = [&arrived] { return arrived >= 5; };
      return a;
    });
    auto up = DohUpstream::with_connector(target(), app.connector());
    std::vector<qv::async::JoinHandle<std::optional<Bytes>>> queries;
    // The queries are spawned rather than awaited, so all five are in flight together.
    for (int i = 0; i < 5; ++i) queries.push_back(qv::async::spawn(ex, up->query(bytes("q" + std::to_string(i)))));
    for (auto& q : queries) {
      auto r = co_await q.join();
      EXPECT_TRUE(r && r->has_value());
    }
    EXPECT_EQ(app.connections(), 5);
    // Five connections came back, but only kMaxIdle of them were kept.
    EXPECT_EQ(up->idle_count(), 4u);
    // The one connection that was not kept is dropped, which closes its stream.
    co_await eventually([&] { return app.closed_by_client() == 1; });
    EXPECT_EQ(app.closed_by_client(), 1);
  }());
}

TEST_F(DohTest, ConnectionClosedWhileIdleIsReplaced) {
  rt.block_on([]() -> awaitable<void> {
    const auto ex_app = co_await asio::this_coro::executor;
    FakeApp app(ex_app, [](const FakeApp::Request& r) {
      auto a = echo(r);
      a.close = true;
      return a;
    });
    auto up = DohUpstream::with_connector(target(), app.connector());
    EXPECT_TRUE(co_await up->query(bytes("one")));
    // After this wait, the app's close has reached the client while the connection sat idle.
    co_await qv::async::sleep(50ms);  // the close reaches the client while the connection is idle
    auto a2 = co_await up->query(bytes("two"));
    CO_ASSERT_TRUE(a2.has_value());
    EXPECT_EQ(*a2, bytes("answer:two"));
    EXPECT_EQ(app.connections(), 2);
    // Two connections but only two requests: the upstream found the idle connection closed and
    // skipped it, without sending on it and retrying.
    EXPECT_EQ(app.requests().size(), 2u);  // the closed one was not tried
  }());
}

TEST_F(DohTest, FailureOnAReusedConnectionIsRetriedOnceOnANewOne) {
  rt.block_on([]() -> awaitable<void> {
    // The first connection dies at its second request, before answering it.
    const auto ex_app = co_await asio::this_coro::executor;
    FakeApp app(ex_app, [](const FakeApp::Request& r) {
      // Closing without a response makes the second request fail on a reused connection.
      if (r.connection == 0 && r.index == 1) return FakeApp::Action{.close = true};
      return echo(r);
    });
    auto up = DohUpstream::with_connector(target(), app.connector());
    EXPECT_TRUE(co_await up->query(bytes("one")));
    auto a2 = co_await up->query(bytes("two"));
    CO_ASSERT_TRUE(a2.has_value());
    EXPECT_EQ(*a2, bytes("answer:two"));
    const auto requests = app.requests();
    // The requests are "one", the lost "two", and "two" again on a new connection.
    CO_ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].connection, 1);
    EXPECT_EQ(requests[2].body, bytes("two"));  // the same message again
    // The dead connection is not kept; only the new one is idle.
    EXPECT_EQ(up->idle_count(), 1u);

    // On a new connection there is no second attempt.
    const auto ex_failing = co_await asio::this_coro::executor;
    // Every request fails on a freshly opened connection, so the failure is not retried.
    FakeApp failing(ex_failing, [](const FakeApp::Request&) { return FakeApp::Action{.close = true}; });
    auto failing_up = DohUpstream::with_connector(target(), failing.connector());
    EXPECT_FALSE(co_await failing_up->query(bytes("x")));
    EXPECT_EQ(failing.connects(), 1);
  }());
}

TEST_F(DohTest, FailedAnswersGiveNothingAndDropTheConnection) {
  // 70000 is above kMaxAnswerSize. The chunked case announces it in hex as 11170 (65536 + 4096 +
  // 256 + 112).
  const std::string big(70000, 'b');
  struct Case {
    const char* what;
    std::string response;
    // Set where the body runs to the end of the connection, so the app must close the connection
    // to end the body.
    bool close_after = false;
  } cases[] = {
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"},
      {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
      {"body above the largest DNS message (Content-Length)", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big},
      {"body above the largest DNS message (chunked)",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + big + "\r\n0\r\n\r\n"},
      {"body above the largest DNS message (to the end of the connection)", "HTTP/1.1 200 OK\r\n\r\n" + big, true},
      {"connection closed in the middle of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf", true},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case is passed by value, so the coroutine and the script own copies.
    rt.block_on([](Case c) -> awaitable<void> {
      const auto ex_app = co_await asio::this_coro::executor;
      FakeApp app(ex_app, [c](const FakeApp::Request&) {
        return FakeApp::Action{.write = c.response, .close = c.close_after};
      });
      auto up = DohUpstream::with_connector(target(), app.connector());
      EXPECT_FALSE(co_await up->query(bytes("query")));
      EXPECT_EQ(up->idle_count(), 0u);
      // The failure came on a new connection, so there is no second connect.
      EXPECT_EQ(app.connects(), 1);
      // When the app has already closed the connection, the client's close is not counted;
      // otherwise the client must drop the connection itself.
      if (!c.close_after) {
        co_await eventually([&] { return app.closed_by_client() == 1; });
        EXPECT_EQ(app.closed_by_client(), 1);
      }
    }(c));
  }
}

TEST_F(DohTest, AnswerFramings) {
  rt.block_on([]() -> awaitable<void> {
    const auto ex_app = co_await asio::this_coro::executor;
    FakeApp app(ex_app, [](const FakeApp::Request& r) -> FakeApp::Action {
      if (r.body == bytes("chunked"))
        return {.write = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"};
      // A 204 carries no body, so the answer is present but empty.
      if (r.body == bytes("empty")) return {.write = "HTTP/1.1 204 No Content\r\n\r\n"};
      return {.write = "HTTP/1.1 200 OK\r\n\r\nto the end", .close = true};
    });
    auto up = DohUpstream::with_connector(target(), app.connector());
    EXPECT_EQ(co_await up->query(bytes("chunked")), bytes("abcde"));
    EXPECT_EQ(co_await up->query(bytes("empty")), Bytes{});  // an answer of zero bytes
    // Both the chunked and the 204 response keep the connection open, so it is reused.
    EXPECT_EQ(app.connections(), 1);
    // The body runs until the app closes the connection.
    EXPECT_EQ(co_await up->query(bytes("close")), bytes("to the end"));
    // That connection ended with its answer, so the next query opens a new one.
    EXPECT_EQ(co_await up->query(bytes("chunked")), bytes("abcde"));
    EXPECT_EQ(app.connections(), 2);
  }());
}

TEST_F(DohTest, ConnectFailureGivesNothingWithoutASecondAttempt) {
  rt.block_on([]() -> awaitable<void> {
    int calls = 0;
    // Every call returns a coroutine that fails at once.
    auto up = DohUpstream::with_connector(target(), [&calls]() {
      ++calls;
      return []() -> awaitable<qv::expected<qv::mux::PhoneStream, CoreError>> {
        co_return qv::unexpected(CoreError(CoreError::PhoneServiceNotReady{}));
      }();
    });
    EXPECT_FALSE(co_await up->query(bytes("query")));
    // A failed connect gets no second attempt.
    EXPECT_EQ(calls, 1);
  }());
}

TEST_F(DohTest, AbandonedQueryClosesItsConnection) {
  rt.block_on([]() -> awaitable<void> {
    const auto ex_app = co_await asio::this_coro::executor;
    FakeApp app(ex_app, [](const FakeApp::Request& r) {
      // This connection is never answered and waits until the client closes it.
      if (r.body == bytes("slow")) return FakeApp::Action{.hold = true};
      return echo(r);
    });
    auto up = DohUpstream::with_connector(target(), app.connector());
    EXPECT_TRUE(co_await up->query(bytes("fast")));
    // The timeout abandons the query after 100 ms, which has to close the connection that query
    // took from the idle stack.
    auto outcome = co_await qv::async::timeout(100ms, up->query(bytes("slow")));
    EXPECT_FALSE(outcome.has_value());
    co_await eventually([&] { return app.closed_by_client() == 1; });
    EXPECT_EQ(app.closed_by_client(), 1);
    // That connection was the only idle one, so nothing is left.
    EXPECT_EQ(up->idle_count(), 0u);

    // Releasing the upstream closes its idle connections.
    EXPECT_TRUE(co_await up->query(bytes("fast")));
    EXPECT_EQ(up->idle_count(), 1u);
    // Dropping the upstream must close its idle connection, which the app sees as the second close
    // by the client.
    up.reset();
    co_await eventually([&] { return app.closed_by_client() == 2; });
    EXPECT_EQ(app.closed_by_client(), 2);
  }());
}

}  // namespace
