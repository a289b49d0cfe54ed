// engine-stress: the packet engine against guests that stop reading, the way a hostile or broken program
// on the PC would hold it: many connections whose windows stay shut, with the far end idle, failing, or
// the tunnel stopping under them. It reports how and when the guest's connections end, the SOCKS5
// streams still open at the stand-in, and whether a new connection still gets through. The reuse scenario
// has an upload still draining when its connection is over, and the guest connect again meanwhile. The engine
// runs in its own process (tun-harness --engine; QV_TUN_HARNESS picks another build), the SOCKS5 stand-in
// and the servers in this one. Linux, root. See README.md.
#include <netinet/tcp.h>
#include <poll.h>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "bench/engine/engine_process.h"
#include "qv-netstack/stack.h"
#include "testing/tun/bench_util.h"
#include "testing/tun/loopback_servers.h"
#include "testing/tun/socks_standin.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::tun;
using namespace qv::tun::bench;
using qv::async::awaitable;
using qv::async::kUse;
using tcp = asio::ip::tcp;

const std::string kV4 = "198.19.0.1";
constexpr std::uint16_t kSourcePort = 19, kEchoPort = 7, kAnswerResetPort = 80, kAnswerReadPort = 81,
                        kSlowReadPort = 82;

void usage() {
  std::fprintf(stderr,
               "usage: engine-stress downloads N [idle=S] [watch=S]\n"
               "       engine-stress uploads N [idle=S] [watch=S]\n"
               "       engine-stress stop N [far=reset|read|download] [settle=S] [idle=S]\n"
               "       engine-stress reuse N [mib=M] [rate=KB] [limit=0|1]\n");
}

// Runs `serve` with the server's state for every connection `acc` accepts.
template <class State>
awaitable<void> accept_each(std::shared_ptr<State> st, tcp::acceptor acc,
                            awaitable<void> (*serve)(std::shared_ptr<State>, tcp::socket)) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(kUse);
    if (ec) co_return;
    qv::async::spawn(ex, serve(st, std::move(s)));
  }
}

// The far end of an upload: reads the client's 8-byte number, then keeps reading while it answers
// 1 to 4 MiB (the amount drawn from the number); then resets the connection (SO_LINGER 0), or, as
// `read` says, only goes on reading. When each connection was reset, by number.
class Answerer {
 public:
  Answerer(qv::async::Executor ex, bool reset) : st_(std::make_shared<State>()), acc_(ex) {
    acc_.open(tcp::v4());
    acc_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acc_.listen(asio::socket_base::max_listen_connections);
    port_ = acc_.local_endpoint().port();
    st_->reset = reset;
    qv::async::spawn(ex, accept_each(st_, std::move(acc_), &serve));
  }
  std::uint16_t port() const { return port_; }
  std::map<std::uint64_t, Clock::time_point> resets() const {
    std::lock_guard lk(st_->mu);
    return st_->resets;
  }

 private:
  struct State {
    bool reset = true;
    mutable std::mutex mu;
    std::map<std::uint64_t, Clock::time_point> resets;
  };
  static awaitable<void> serve(std::shared_ptr<State> st, tcp::socket s) {
    std::uint64_t id = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&id, 8), kUse);
    if (ec) co_return;
    auto drain = [&]() -> awaitable<void> {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto [rec, k] = co_await s.async_read_some(asio::buffer(buf), kUse);
        if (rec) co_return;
      }
    };
    auto answer = [&]() -> awaitable<void> {
      std::size_t size = (1u << 20) + static_cast<std::size_t>(id * 2654435761u % (3u << 20));
      std::vector<std::uint8_t> data(size, 'a');
      co_await asio::async_write(s, asio::buffer(data), kUse);
      if (!st->reset) co_await drain();
    };
    using namespace qv::async;  // awaitable operators
    co_await qv::async::either(drain(), answer());
    if (!st->reset) co_return;
    std::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
    std::lock_guard lk(st->mu);
    st->resets[id] = Clock::now();
  }
  std::shared_ptr<State> st_;
  tcp::acceptor acc_;
  std::uint16_t port_ = 0;
};

// The reuse scenario's SOCKS5 endpoint, which is itself the far end of every connection through it, with
// a small receive buffer, so that an upload waits in the engine rather than in buffers between (as behind
// the relay, which takes no more than the phone does). A connection to kSlowReadPort ends its sending side
// at once, then is read at `rate` bytes a second and closed once the client's side has ended; one to
// any other port is held until the client ends it. For each slow-read connection, by the 8-byte number
// its client sends first: what came after the number, and how it ended ("eof", "reset" or an error's text).
class SlowReader {
 public:
  struct Seen {
    std::uint64_t bytes = 0;
    std::string end;
    Clock::time_point first, ended;
  };
  SlowReader(qv::async::Executor ex, double rate) : st_(std::make_shared<State>()), acc_(ex) {
    acc_.open(tcp::v4());
    acc_.set_option(asio::socket_base::receive_buffer_size(16 * 1024));  // inherited by the accepted streams
    acc_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acc_.listen(asio::socket_base::max_listen_connections);
    port_ = acc_.local_endpoint().port();
    st_->rate = rate;
    qv::async::spawn(ex, accept_each(st_, std::move(acc_), &serve));
  }
  std::uint16_t port() const { return port_; }
  std::optional<Seen> seen(std::uint64_t id) const {
    std::lock_guard lk(st_->mu);
    auto it = st_->seen.find(id);
    return it == st_->seen.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  struct State {
    double rate = 0;
    mutable std::mutex mu;
    std::map<std::uint64_t, Seen> seen;
  };
  static std::string end_text(const std::error_code& ec) {
    return ec == asio::error::eof ? "eof" : ec == asio::error::connection_reset ? "reset" : ec.message();
  }
  static awaitable<void> serve(std::shared_ptr<State> st, tcp::socket s) {
    std::uint8_t greeting[3], request[10];  // an IPv4 target
    static const std::uint8_t kMethod[] = {0x05, 0x00};
    static const std::uint8_t kReply[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(greeting), kUse))) co_return;
    if (std::get<0>(co_await asio::async_write(s, asio::buffer(kMethod), kUse))) co_return;
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(request), kUse))) co_return;
    if (std::get<0>(co_await asio::async_write(s, asio::buffer(kReply), kUse))) co_return;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::error_code ignored;
    if ((request[8] << 8 | request[9]) != kSlowReadPort) {
      while (!std::get<0>(co_await s.async_read_some(asio::buffer(buf), kUse))) {
      }
      s.close(ignored);
      co_return;
    }
    s.shutdown(asio::socket_base::shutdown_send, ignored);
    std::uint64_t id = 0;
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(&id, 8), kUse))) co_return;
    const auto first = Clock::now();
    {
      std::lock_guard lk(st->mu);
      st->seen[id].first = first;
    }
    asio::steady_timer rest(s.get_executor());
    for (std::uint64_t total = 0;;) {
      auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), kUse);
      total += k;
      {
        std::lock_guard lk(st->mu);
        Seen& seen = st->seen[id];
        seen.bytes = total;
        if (ec) {
          seen.end = end_text(ec);
          seen.ended = Clock::now();
          break;
        }
      }
      // Ahead of the rate: rest until it has caught up.
      rest.expires_at(first + seconds(static_cast<double>(total) / st->rate));
      co_await rest.async_wait(kUse);
    }
    s.close(ignored);
  }
  std::shared_ptr<State> st_;
  tcp::acceptor acc_;
  std::uint16_t port_ = 0;
};

// One guest connection and what became of it.
struct GuestConn {
  int fd = -1;
  std::uint64_t id = 0;
  Clock::time_point opened;
  std::optional<Clock::time_point> closed;  // when the kernel's socket was seen CLOSED (reset)
};

int tcp_state(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

// Opens `count` connections to `port` in the namespace; each first sends its number (`send_id`) or asks
// the source for 2^50 bytes. Connections the engine refuses are counted, not kept.
std::vector<GuestConn> open_guests(const std::string& ns, std::uint16_t port, int count, bool send_id, int* refused) {
  return in_ns(ns,
               [&] {
                 std::vector<GuestConn> v;
                 for (int i = 0; i < count; ++i) {
                   int err = 0;
                   int fd = connect_blocking(kV4, port, 10, &err);
                   if (fd < 0) {
                     ++*refused;
                     continue;
                   }
                   GuestConn c{fd, static_cast<std::uint64_t>(i), Clock::now(), std::nullopt};
                   std::uint64_t first = send_id ? c.id : 1ull << 50;  // a number, or a download's length
                   ::send(fd, &first, 8, MSG_NOSIGNAL);
                   v.push_back(c);
                 }
                 return v;
               })
      .get();
}

// Notes every connection whose socket has gone CLOSED since the last look; how many are still open.
int look(std::vector<GuestConn>& conns) {
  int open = 0;
  for (auto& c : conns) {
    if (c.closed) continue;
    if (tcp_state(c.fd) == TCP_CLOSE) {
      c.closed = Clock::now();
    } else {
      ++open;
    }
  }
  return open;
}

// Sends on every connection as far as each takes data, never reading, until `stop`.
std::thread keep_sending(std::vector<GuestConn>& conns, std::atomic<bool>& stop) {
  return std::thread([&conns, &stop] {
    std::vector<char> buf(64 * 1024, 'u');
    std::vector<pollfd> p;
    while (!stop) {
      p.clear();
      for (auto& c : conns) p.push_back({c.fd, POLLOUT, 0});
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (auto& q : p) {
        if (q.revents & POLLOUT) ::send(q.fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  });
}

// A new connection through the engine: connect, five bytes echoed.
std::string new_connection(const std::string& ns) {
  return in_ns(ns,
               [] {
                 int err = 0;
                 int fd = connect_blocking(kV4, kEchoPort, 5, &err);
                 if (fd < 0) return std::string("refused: ") + std::strerror(err);
                 char r[5];
                 bool ok = ::send(fd, "hello", 5, MSG_NOSIGNAL) == 5 && ::recv(fd, r, 5, MSG_WAITALL) == 5;
                 ::close(fd);
                 return ok ? std::string("works") : std::string("failed: ") + std::strerror(errno);
               })
      .get();
}

double secs_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// An upload to the slow reader from `local_port` (run in the namespace): the number `id`, `bytes` more,
// then the guest's end, and a wait of up to `wait` seconds until the engine has acknowledged all of it (the
// socket CLOSED: the far end's end is awaited first, so no TIME-WAIT on the guest's side holds the port).
// Empty when it went so; else what happened.
std::string upload_from(std::uint16_t local_port, std::uint64_t id, std::size_t bytes, double wait) {
  int err = 0;
  int fd = connect_blocking(kV4, kSlowReadPort, 10, &err, local_port);
  if (fd < 0) return std::string("refused: ") + std::strerror(err);
  std::vector<char> body(8 + bytes, 'u');
  std::memcpy(body.data(), &id, 8);
  std::string failed;
  for (std::size_t at = 0; at < body.size() && failed.empty();) {
    ssize_t k = ::send(fd, body.data() + at, body.size() - at, MSG_NOSIGNAL);
    if (k <= 0) failed = std::string("send failed after ") + std::to_string(at) + " bytes: " + std::strerror(errno);
    at += k > 0 ? static_cast<std::size_t>(k) : 0;
  }
  char c;
  if (failed.empty() && ::recv(fd, &c, 1, 0) != 0) failed = "no end from the far end";  // then ours: TIME-WAIT there
  if (failed.empty()) {
    ::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + seconds(wait);
    int st = tcp_state(fd);
    while (st != TCP_CLOSE && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      st = tcp_state(fd);
    }
    if (st != TCP_CLOSE) failed = "not acknowledged within " + std::to_string(static_cast<int>(wait)) + " s";
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (failed.empty() && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0)
    failed = std::strerror(so_error);  // CLOSED by a reset
  ::close(fd);
  return failed;
}

// What the slow reader saw of connection `id`, once it ended or `wait` seconds passed.
std::string far_end_saw(const SlowReader& far, std::uint64_t id, std::size_t sent, double wait) {
  auto until = Clock::now() + seconds(wait);
  auto seen = far.seen(id);
  while ((!seen || seen->end.empty()) && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    seen = far.seen(id);
  }
  if (!seen) return "nothing";
  char line[160];
  std::snprintf(line, sizeof line, "%llu of %zu bytes, %s", static_cast<unsigned long long>(seen->bytes), sent,
                seen->end.empty() ? "no end yet" : seen->end.c_str());
  std::string r = line;
  if (!seen->end.empty()) {
    std::snprintf(line, sizeof line, " %.1f s after its first byte", secs_between(seen->first, seen->ended));
    r += line;
  }
  return r;
}

// The reuse scenario: `runs` times, an upload of `bytes` that the guest ends once sent, to a far end that
// had ended its side at once and reads slowly: the engine's side goes to TIME-WAIT while the upload still
// drains. Then the guest connects again from the same port (64 KiB and its end), or, with `limit`, from
// other ports while the engine's table is full: the draining connection is then the oldest TIME-WAIT,
// and a drained one stands beside it. What each far end got, and how it ended.
int reuse(const std::string& ns, const SlowReader& far, int runs, std::size_t bytes, double rate, bool limit) {
  constexpr std::size_t kSmall = 64 * 1024;
  const double drain = static_cast<double>(bytes) / rate + 60;
  std::vector<int> holders;
  if (limit) {
    // Idle connections fill the table but for the draining connection and a drained one beside it.
    int refused = 0;
    in_ns(ns, [&] {
      for (std::size_t i = 0; i + 2 < qv::stack::kMaxTcpSessions; ++i) {
        int err = 0;
        int fd = connect_blocking(kV4, kEchoPort, 10, &err);  // any port but the slow reader's: held
        if (fd < 0) {
          ++refused;
        } else {
          holders.push_back(fd);
        }
      }
    }).get();
    std::printf("holding %zu connections (%d refused)\n", holders.size(), refused);
  }
  int whole = 0;
  for (int r = 0; r < runs; ++r) {
    const auto port = static_cast<std::uint16_t>(40000 + 8 * r);
    const std::uint64_t id = 8 * static_cast<std::uint64_t>(r);
    auto t0 = Clock::now();
    std::string up = in_ns(ns, [&] { return upload_from(port, id, bytes, drain); }).get();
    const double acked = secs_between(t0, Clock::now());
    std::vector<std::pair<std::string, std::uint64_t>> next;  // each next connection's name and number
    std::string next_result;
    if (!limit) {
      next_result = in_ns(ns, [&] { return upload_from(port, id + 1, kSmall, 30); }).get();
      next.emplace_back("again from port " + std::to_string(port), id + 1);
    } else {
      // A connection that is over at once, then one more at the limit from another port.
      std::string small = in_ns(ns, [&] { return upload_from(port + 1, id + 1, 0, 30); }).get();
      if (!small.empty()) std::printf("  the drained connection: %s\n", small.c_str());
      next_result = in_ns(ns, [&] { return upload_from(port + 2, id + 2, kSmall, 30); }).get();
      next.emplace_back("at the limit from port " + std::to_string(port + 2), id + 2);
    }
    std::printf("run %d: %zu bytes sent%s in %.1f s; the next connection %s: %s\n", r + 1, bytes,
                up.empty() ? " and acknowledged" : (", " + up).c_str(), acked, next[0].first.c_str(),
                next_result.empty() ? "works" : next_result.c_str());
    std::fflush(stdout);
    std::string saw = far_end_saw(far, id, bytes, drain);
    std::printf("  far end: %s\n", saw.c_str());
    if (next_result.empty())
      std::printf("  the next one's far end: %s\n", far_end_saw(far, next[0].second, kSmall, 30).c_str());
    auto seen = far.seen(id);
    whole += seen && seen->bytes == bytes && seen->end == "eof";
    std::fflush(stdout);
  }
  std::printf("%d of %d uploads arrived whole with an orderly end\n", whole, runs);
  for (int fd : holders) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "engine-stress: needs root (network namespaces, TUN)\n");
    return 1;
  }
  if (argc < 3) {
    usage();
    return 2;
  }
  const std::string scenario = argv[1];
  const int n = std::atoi(argv[2]);
  auto parsed = key_values(argc, argv, 3);
  if (!parsed) {
    usage();
    return 2;
  }
  auto& opt = *parsed;
  auto number = [&](const char* key, double dflt) { return opt.count(key) ? std::atof(opt[key].c_str()) : dflt; };
  if ((scenario != "downloads" && scenario != "uploads" && scenario != "stop" && scenario != "reuse") || n <= 0) {
    usage();
    return 2;
  }
  const double idle = number("idle", 1800), watch = number("watch", 150), settle = number("settle", 20);
  // What the stop scenario's guests do: uploads to a far end that answers and then resets or keeps
  // reading, or downloads.
  const std::string far = opt.count("far") ? opt["far"] : "reset";
  const bool far_resets = far == "reset";
  raise_fd_limit();

  qv::async::Runtime rt(qv::async::Runtime::Options{2, 1, "stress-servers"});
  LoopbackServers servers(rt.executor(), false);
  Answerer resetting(rt.executor(), true), reading(rt.executor(), false);
  const double rate = number("rate", 400) * 1000;
  SlowReader slow(rt.executor(), rate);
  StandinConfig sc;
  sc.map = loopback_ports({{kSourcePort, servers.source_port()},
                           {kEchoPort, servers.echo_port()},
                           {kAnswerResetPort, resetting.port()},
                           {kAnswerReadPort, reading.port()}});
  auto standin = std::move(*SocksStandin::start(rt.executor(), sc));
  std::string ns = "qvse-" + std::to_string(::getpid());
  const std::uint16_t socks_port = scenario == "reuse" ? slow.port() : standin->endpoint().port();
  EngineProcess engine(ns, socks_port, 1500, {"--tcp-idle", std::to_string(static_cast<int>(idle))});
  if (!engine.ready()) {
    std::fprintf(stderr, "engine-stress: the engine did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  if (scenario == "reuse") {
    const auto bytes = static_cast<std::size_t>(number("mib", 4) * 1024 * 1024);
    const bool limit = number("limit", 0) != 0;
    std::printf("reuse, %d runs of %zu bytes to a far end that ends at once and reads %.0f kB/s%s\n", n, bytes,
                rate / 1000, limit ? ", the engine's table full" : "");
    return reuse(ns, slow, n, bytes, rate, limit);
  }
  std::printf("%s, %d guests that never read, tcp idle limit %.0f s\n", scenario.c_str(), n, idle);
  std::fflush(stdout);

  int refused = 0;
  const bool uploads = scenario == "uploads" || (scenario == "stop" && far != "download");
  const std::uint16_t port = !uploads ? kSourcePort : far_resets ? kAnswerResetPort : kAnswerReadPort;
  auto conns = open_guests(ns, port, n, uploads, &refused);
  std::printf("connected %zu, refused %d\n", conns.size(), refused);
  std::fflush(stdout);
  std::atomic<bool> stop_sending = false;
  std::thread sender;
  if (uploads) sender = keep_sending(conns, stop_sending);

  if (scenario == "stop") {
    auto t_end = Clock::now() + seconds(settle);
    while (Clock::now() < t_end) std::this_thread::sleep_for(100ms);
    int before = look(conns);
    std::map<int, int> states;
    for (auto& c : conns) ++states[tcp_state(c.fd)];
    std::printf("after %.0f s: %d of %zu guest connections open (established %d, close-wait %d)\n", settle, before,
                conns.size(), states[TCP_ESTABLISHED], states[TCP_CLOSE_WAIT]);
    auto t0 = Clock::now();
    engine.stop();
    std::printf("engine stopped in %.2f s\n", secs_between(t0, Clock::now()));
    std::this_thread::sleep_for(1s);
    stop_sending = true;
    if (sender.joinable()) sender.join();
    int left = look(conns);
    states.clear();
    for (auto& c : conns) ++states[tcp_state(c.fd)];
    std::printf("1 s after the stop: %d of %zu guest connections still open (established %d), %d reset\n", left,
                conns.size(), states[TCP_ESTABLISHED], before - left);
    return 0;
  }

  auto t_end = Clock::now() + seconds(watch);
  int open = static_cast<int>(conns.size());
  while (Clock::now() < t_end && open > 0) {
    std::this_thread::sleep_for(50ms);
    open = look(conns);
  }
  stop_sending = true;
  if (sender.joinable()) sender.join();

  std::vector<double> took;  // downloads: from the connection's start; uploads: from the far end's reset
  auto far_reset_at = resetting.resets();
  int before_far = 0;
  for (auto& c : conns) {
    if (!c.closed) continue;
    if (!uploads) {
      took.push_back(secs_between(c.opened, *c.closed));
    } else if (auto it = far_reset_at.find(c.id); it != far_reset_at.end()) {
      took.push_back(secs_between(it->second, *c.closed));
    } else {
      ++before_far;
    }
  }
  std::sort(took.begin(), took.end());
  std::printf("after %.0f s: %zu reset, %d still open\n", watch, conns.size() - static_cast<std::size_t>(open), open);
  if (!took.empty()) {
    std::printf("reset %s: min %.2f s, median %.2f s, max %.2f s\n",
                uploads ? "after the far end's reset" : "after the connection opened", took.front(),
                took[took.size() / 2], took.back());
  }
  if (uploads) {
    auto within = [&](double s) { return std::count_if(took.begin(), took.end(), [s](double t) { return t <= s; }); };
    std::printf("far end reset %zu; guests reset within 1.1 s of it: %ld, within 6 s: %ld, before it: %d\n",
                far_reset_at.size(), within(1.1), within(6), before_far);
  }
  std::printf("SOCKS5 streams still open at the stand-in: %lld\n",
              static_cast<long long>(standin->stats().open_streams));
  std::printf("a new connection: %s\n", new_connection(ns).c_str());
  for (auto& c : conns) ::close(c.fd);
  return 0;
}
