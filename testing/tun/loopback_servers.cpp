#include "testing/tun/loopback_servers.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <functional>

#include "testing/tun/pattern.h"

namespace qv::tun {

using async::awaitable;
using namespace async;  // awaitable operators
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {
using qv::async::kUse;

std::string ending(const std::error_code& ec) {
  if (ec == asio::error::eof) return "eof";
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return "reset";
  return ec.message();
}
}  // namespace

struct LoopbackServers::State {
  bool verify;
  async::CancellationToken stop;
  mutable std::mutex mu;
  std::vector<std::string> endings;

  std::size_t open() {
    std::lock_guard lk(mu);
    endings.emplace_back();
    return endings.size() - 1;
  }
  void end(std::size_t i, const std::string& how) {
    std::lock_guard lk(mu);
    endings[i] = how;
  }
};

namespace {

using State = LoopbackServers::State;
using Handler = std::function<awaitable<void>(std::shared_ptr<State>, tcp::socket, std::size_t)>;

awaitable<void> sink(std::shared_ptr<State> st, tcp::socket s, std::size_t id) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t n = 0, bad = 0;
  for (;;) {
    auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) {
      st->end(id, ending(ec));
      if (ec != asio::error::eof) co_return;
      break;
    }
    if (st->verify) bad += count_mismatches(buf.data(), k, n);
    n += k;
  }
  std::uint8_t r[16];
  std::memcpy(r, &n, 8);
  std::memcpy(r + 8, &bad, 8);
  co_await asio::async_write(s, asio::buffer(r), kUse);
}

awaitable<void> source(std::shared_ptr<State> st, tcp::socket s, std::size_t id) {
  std::uint64_t want = 0;
  auto [ec, k] = co_await asio::async_read(s, asio::buffer(&want, 8), kUse);
  if (ec) {
    st->end(id, ending(ec));
    co_return;
  }
  std::vector<std::uint8_t> buf(256 * 1024, 0x5a);
  for (std::uint64_t off = 0; off < want;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - off));
    if (st->verify) fill_pattern(buf.data(), n, off);
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUse);
    if (wec) {
      st->end(id, ending(wec));
      co_return;
    }
    off += n;
  }
  st->end(id, "eof");
}

awaitable<void> echo(std::shared_ptr<State> st, tcp::socket s, std::size_t id) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) {
      st->end(id, ending(ec));
      co_return;
    }
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), k), kUse);
    if (wec) {
      st->end(id, ending(wec));
      co_return;
    }
  }
}

awaitable<void> http(std::shared_ptr<State> st, tcp::socket s, std::size_t id) {
  std::string req;
  std::vector<char> buf(4096);
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) {
      st->end(id, ending(ec));
      co_return;
    }
    req.append(buf.data(), k);
  }
  std::string body = LoopbackServers::kPage;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(s, asio::buffer(reply), kUse);
  st->end(id, "eof");
}

awaitable<void> refuse(std::shared_ptr<State> st, tcp::socket s, std::size_t id) {
  std::vector<std::uint8_t> buf(64 * 1024);
  auto [ec, k] = co_await asio::async_read(s, asio::buffer(buf), kUse);
  if (ec) {
    st->end(id, ending(ec));
    co_return;
  }
  std::string_view line = LoopbackServers::kRefusal;
  co_await asio::async_write(s, asio::buffer(line), kUse);
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  // Long enough for the end to reach the client before the reset does.
  asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(20));
  co_await t.async_wait(kUse);
  s.close(ignored);  // with data unread: the kernel resets the connection
  st->end(id, "refused");
}

// Takes the connection and then neither reads nor sends (a hung server), until the servers stop.
awaitable<void> hang(std::shared_ptr<State> st, tcp::socket held, std::size_t id) {
  co_await st->stop.cancelled();
  held.close();
  st->end(id, "held");
}

awaitable<void> accept_loop(std::shared_ptr<State> st, tcp::acceptor acc, Handler h) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto r = co_await async::either(acc.async_accept(kUse), st->stop.cancelled());
    if (r.index() == 1) co_return;
    auto [ec, s] = std::move(std::get<0>(r));
    if (ec) continue;
    std::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    std::size_t id = st->open();
    async::spawn(ex, h(st, std::move(s), id));
  }
}

// One answer per query: the question as asked and one A record for it.
awaitable<void> dns(std::shared_ptr<State> st, udp::socket s) {
  std::vector<std::uint8_t> q(512);
  for (;;) {
    udp::endpoint from;
    auto r = co_await async::either(s.async_receive_from(asio::buffer(q), from, kUse), st->stop.cancelled());
    if (r.index() == 1) co_return;
    auto [ec, n] = std::get<0>(r);
    if (ec || n < 12) continue;
    std::size_t end = 12;  // the question's name, type and class
    while (end < n && q[end] != 0) end += q[end] + 1u;
    end += 5;
    if (end > n) continue;
    std::vector<std::uint8_t> a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(end));
    a[2] = 0x81, a[3] = 0x80;             // response, recursion desired and available
    a[6] = 0, a[7] = 1, a[8] = a[9] = 0;  // one answer, no authority
    a[10] = a[11] = 0;                    // no additional records
    const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    a.insert(a.end(), std::begin(rr), std::end(rr));
    co_await s.async_send_to(asio::buffer(a), from, kUse);
  }
}

tcp::acceptor listener(async::Executor ex) {
  tcp::acceptor acc(ex);
  acc.open(tcp::v4());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acc.listen(asio::socket_base::max_listen_connections);
  return acc;
}

}  // namespace

LoopbackServers::LoopbackServers(async::Executor ex, bool verify) : state_(std::make_shared<State>()) {
  state_->verify = verify;
  auto serve = [&](Handler h, std::uint16_t& port) {
    auto acc = listener(ex);
    port = acc.local_endpoint().port();
    async::spawn(ex, accept_loop(state_, std::move(acc), std::move(h)));
  };
  serve(sink, sink_);
  serve(source, source_);
  serve(echo, echo_);
  serve(http, http_);
  serve(refuse, refuse_);
  serve(hang, hang_);
  udp::socket d(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  dns_ = d.local_endpoint().port();
  async::spawn(ex, dns(state_, std::move(d)));
}

LoopbackServers::~LoopbackServers() { state_->stop.cancel(); }

std::vector<std::string> LoopbackServers::endings() const {
  std::lock_guard lk(state_->mu);
  return state_->endings;
}

std::size_t LoopbackServers::accepted() const {
  std::lock_guard lk(state_->mu);
  return state_->endings.size();
}

}  // namespace qv::tun
