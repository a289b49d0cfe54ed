#include "testing/tun/socks_standin.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace qv::tun {

using async::awaitable;
using namespace async;  // awaitable operators

namespace {

using async::kUse;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

}  // namespace

struct SocksStandin::State {
  StandinConfig config;
  std::mutex mu;
  StandinStats stats;
  async::CancellationToken stop;                               // ends the accept loop and resets every relayed stream
  async::CancellationToken associations = stop.child_token();  // replaced by end_associations
  std::atomic<bool> refuse_udp{false};

  std::optional<Endpoint> map(const Endpoint& target) const { return config.map ? config.map(target) : target; }
  void count(auto field) {
    std::lock_guard lk(mu);
    field(stats);
  }
};

namespace {

using State = SocksStandin::State;

void reset(tcp::socket& s) {
  std::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

std::optional<Endpoint> read_address(std::uint8_t atyp, const std::uint8_t* p) {
  if (atyp == 1) {
    return Endpoint(asio::ip::address_v4({p[0], p[1], p[2], p[3]}), static_cast<std::uint16_t>(p[4] << 8 | p[5]));
  }
  if (atyp == 4) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p, 16);
    return Endpoint(asio::ip::address_v6(b), static_cast<std::uint16_t>(p[16] << 8 | p[17]));
  }
  return std::nullopt;
}

void write_address(std::vector<std::uint8_t>& out, const Endpoint& e) {
  if (e.address().is_v4()) {
    out.push_back(1);
    auto b = e.address().to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(4);
    auto b = e.address().to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(e.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(e.port()));
}

// How the two directions of a relayed stream are ending.
struct Ending {
  bool reset_seen = false;
  bool write_failed = false;
  bool end_is_reset = false;  // the failed side's end that reads still find is only its reset
};

// One direction: EOF is passed on as a half-close, an error as a reset of both streams. A failed write
// ends only this direction: what `to` sent before it failed (a far end's last answer, its end when that
// came first, which Linux tells by a broken pipe) still goes the other way, and the reset follows.
awaitable<void> copy(tcp::socket& from, tcp::socket& to, std::size_t size, Ending& e) {
  std::vector<std::uint8_t> buf(size);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kUse);
    if (ec == asio::error::eof && !e.end_is_reset) {
      std::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kUse);
    if (wec) {
      e.write_failed = true;
      e.end_is_reset = wec != asio::error::broken_pipe;
      co_return;
    }
  }
  if (from.is_open() && to.is_open()) e.reset_seen = true;
  reset(from);
  reset(to);
}

awaitable<void> relay_stream(std::shared_ptr<State> st, tcp::socket client, tcp::socket server) {
  st->count([](StandinStats& s) { ++s.open_streams; });
  Ending e;
  auto r = co_await async::either(
      async::both(copy(client, server, st->config.buffer_size, e), copy(server, client, st->config.buffer_size, e)),
      st->stop.cancelled());
  if (e.write_failed && client.is_open() && server.is_open()) e.reset_seen = true;
  if (r.index() == 1 || e.write_failed) {
    reset(client);
    reset(server);
  }
  st->count([&](StandinStats& s) {
    --s.open_streams;
    if (e.reset_seen) ++s.resets;
  });
}

// Datagrams between the engine's UDP socket and the targets, while the control stream stays open.
awaitable<void> relay_udp(std::shared_ptr<State> st, tcp::socket control) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  udp::socket front(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket back4(ex, udp::endpoint(asio::ip::address_v4::any(), 0));
  udp::socket back6(ex);
  back6.open(udp::v6(), ec);
  if (!ec) back6.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  std::vector<std::uint8_t> reply{0x05, 0x00, 0x00};
  write_address(reply, Endpoint(asio::ip::address_v4::loopback(), front.local_endpoint().port()));
  auto [wec, wn] = co_await asio::async_write(control, asio::buffer(reply), kUse);
  if (wec) co_return;

  async::CancellationToken ended;
  {
    std::lock_guard lk(st->mu);
    ended = st->associations;
  }
  std::optional<udp::endpoint> client;
  std::map<udp::endpoint, Endpoint> targets;  // real address -> the target the client named
  auto up = [&]() -> awaitable<void> {
    std::vector<std::uint8_t> d(65536);
    for (;;) {
      udp::endpoint from;
      auto [rec, n] = co_await front.async_receive_from(asio::buffer(d), from, kUse);
      if (rec) co_return;
      if (!client) {
        client = from;
        st->count([&](StandinStats& s) { s.last_udp_client = Endpoint(from.address(), from.port()); });
      }
      if (from != *client || n < 4 || d[2] != 0) continue;
      std::size_t hl = d[3] == 1 ? 10 : d[3] == 4 ? 22 : 0;
      if (hl == 0 || n < hl) continue;
      auto target = read_address(d[3], d.data() + 4);
      auto real = st->map(*target);
      if (!real) continue;
      udp::endpoint to(real->address(), real->port());
      targets[to] = *target;
      auto& back = to.address().is_v4() ? back4 : back6;
      co_await back.async_send_to(asio::buffer(d.data() + hl, n - hl), to, kUse);
    }
  };
  auto down = [&](udp::socket& back) -> awaitable<void> {
    std::vector<std::uint8_t> d(65536);
    for (;;) {
      udp::endpoint from;
      auto [rec, n] = co_await back.async_receive_from(asio::buffer(d.data() + 22, d.size() - 22), from, kUse);
      if (rec == asio::error::connection_refused || rec == asio::error::connection_reset) continue;
      if (rec) co_return;
      if (!client) continue;
      auto it = targets.find(from);
      Endpoint source = it != targets.end() ? it->second : Endpoint(from.address(), from.port());
      std::vector<std::uint8_t> h{0, 0, 0};
      write_address(h, source);
      std::uint8_t* start = d.data() + 22 - h.size();
      std::memcpy(start, h.data(), h.size());
      co_await front.async_send_to(asio::buffer(start, h.size() + n), *client, kUse);
    }
  };
  auto watch = [&]() -> awaitable<void> {
    std::uint8_t b[64];
    for (;;) {
      auto [rec, n] = co_await control.async_read_some(asio::buffer(b), kUse);
      if (rec) co_return;
    }
  };
  if (back6.is_open()) {
    co_await async::either(watch(), up(), down(back4), down(back6), ended.cancelled());
  } else {
    co_await async::either(watch(), up(), down(back4), ended.cancelled());
  }
}

awaitable<void> serve(std::shared_ptr<State> st, tcp::socket client) {
  std::error_code ec;
  client.set_option(tcp::no_delay(true), ec);
  std::uint8_t head[2];
  auto [e1, n1] = co_await asio::async_read(client, asio::buffer(head), kUse);
  if (e1 || head[0] != 5) co_return;
  std::vector<std::uint8_t> methods(head[1]);
  auto [e2, n2] = co_await asio::async_read(client, asio::buffer(methods), kUse);
  if (e2) co_return;
  static constexpr std::uint8_t kNoAuth[] = {0x05, 0x00};
  auto [e3, n3] = co_await asio::async_write(client, asio::buffer(kNoAuth), kUse);
  if (e3) co_return;
  std::uint8_t req[4];
  auto [e4, n4] = co_await asio::async_read(client, asio::buffer(req), kUse);
  if (e4 || req[0] != 5) co_return;
  std::size_t alen = req[3] == 1 ? 6 : req[3] == 4 ? 18 : 0;
  if (alen == 0) co_return;
  std::uint8_t addr[18];
  auto [e5, n5] = co_await asio::async_read(client, asio::buffer(addr, alen), kUse);
  if (e5) co_return;
  auto target = read_address(req[3], addr);
  if (st->config.reply_delay.count() > 0) co_await async::sleep(st->config.reply_delay);

  if (req[1] == 3) {
    st->count([](StandinStats& s) { ++s.associations; });
    if (st->refuse_udp.load()) {
      static constexpr std::uint8_t kRefused[] = {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
      co_await asio::async_write(client, asio::buffer(kRefused), kUse);
      co_return;
    }
    co_await relay_udp(st, std::move(client));
    co_return;
  }
  if (req[1] != 1) co_return;
  st->count([](StandinStats& s) { ++s.connects; });
  auto fail = [&](std::uint8_t code) -> awaitable<void> {
    st->count([](StandinStats& s) { ++s.refused; });
    std::uint8_t r[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(client, asio::buffer(r), kUse);
  };
  auto real = st->map(*target);
  if (!real) {
    co_await fail(5);
    co_return;
  }
  auto here = co_await asio::this_coro::executor;
  tcp::socket server(here);
  auto [cec] = co_await server.async_connect(*real, kUse);
  if (cec) {
    co_await fail(cec == asio::error::connection_refused ? 5 : 1);
    co_return;
  }
  server.set_option(tcp::no_delay(true), ec);
  std::vector<std::uint8_t> reply{0x05, 0x00, 0x00};
  write_address(reply, server.local_endpoint(ec));
  auto [e6, n6] = co_await asio::async_write(client, asio::buffer(reply), kUse);
  if (e6) co_return;
  co_await relay_stream(st, std::move(client), std::move(server));
}

awaitable<void> accept_loop(std::shared_ptr<State> st, tcp::acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto r = co_await async::either(acceptor.async_accept(kUse), st->stop.cancelled());
    if (r.index() == 1) co_return;
    auto [ec, s] = std::move(std::get<0>(r));
    if (ec) continue;
    async::spawn(ex, serve(st, std::move(s)));
  }
}

}  // namespace

qv::expected<std::unique_ptr<SocksStandin>, std::string> SocksStandin::start(async::Executor ex, StandinConfig config) {
  auto st = std::make_shared<State>();
  st->config = std::move(config);
  tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(Endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return qv::unexpected("can't listen: " + ec.message());
  std::unique_ptr<SocksStandin> s(new SocksStandin());
  s->endpoint_ = acceptor.local_endpoint();
  s->state_ = st;
  async::spawn(ex, accept_loop(st, std::move(acceptor)));
  return s;
}

SocksStandin::~SocksStandin() { stop(); }

StandinStats SocksStandin::stats() const {
  std::lock_guard lk(state_->mu);
  return state_->stats;
}

void SocksStandin::stop() { state_->stop.cancel(); }

void SocksStandin::refuse_associations(bool on) { state_->refuse_udp.store(on); }

void SocksStandin::end_associations() {
  std::lock_guard lk(state_->mu);
  state_->associations.cancel();
  state_->associations = state_->stop.child_token();
}

}  // namespace qv::tun
