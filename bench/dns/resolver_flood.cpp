// The resolver's pace while the phone's DNS over HTTPS is silent: one query sent over and over with new
// IDs at a fixed rate, so that thousands of copies wait on the one exchange in flight. Prints, second by
// second, how many datagrams the resolver took off its socket (sent less what the kernel dropped for its
// socket), the replies the flooder got, the resolver's CPU time and the process's resident memory. Linux
// only (it reads /proc). See README.md.
//
//   resolver_flood [--seconds 8] [--rate 8000] [--timeout-ms 2800] [--max-waiting N]
//
// --max-waiting sets how many copies of one query may wait (the resolver's own limit by default); a
// large value shows the cost of many waiting.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <dirent.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/dns/bench_resolver.h"
#include "qv-base/async.h"
#include "qv-phone/dns_message.h"
#include "qv-phone/doh.h"
#include "qv-phone/resolver.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using qv::async::awaitable;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

using qv::async::kUse;

// ----- The silent app: takes each DoH connection and its requests, answers nothing.

awaitable<void> swallow(tcp::socket socket) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return;
  }
}

awaitable<void> accept_silent(tcp::acceptor* acceptor, std::atomic<std::uint64_t>* connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUse);
    if (ec) co_return;
    ++*connections;
    qv::async::spawn(socket.get_executor(), swallow(std::move(socket)));
  }
}

// ----- The flooder

struct Counters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> servfail{0};
  std::atomic<bool> stop{false};
};

// Sends the same query with ID after ID, `rate` a second, paced every millisecond.
awaitable<void> flood(udp::socket* s, udp::endpoint to, double rate, Counters* c) {
  Bytes q = *qv::dns::build_query(0, "flood.bench.test", qv::dns::kTypeA);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto t0 = Clock::now();
  std::uint16_t id = 0;
  while (!c->stop) {
    const double due = rate * std::chrono::duration<double>(Clock::now() - t0).count();
    while (static_cast<double>(c->sent) < due) {
      ++id;
      q[0] = static_cast<std::uint8_t>(id >> 8);
      q[1] = static_cast<std::uint8_t>(id);
      std::error_code ec;
      s->send_to(asio::buffer(q), to, 0, ec);
      ++c->sent;
    }
    tick.expires_after(1ms);
    co_await tick.async_wait(kUse);
  }
}

awaitable<void> count_replies(udp::socket* s, Counters* c) {
  Bytes buffer(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buffer), from, kUse);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec || n < 12) continue;
    ++c->replies;
    if ((buffer[3] & 0x0F) == 2) ++c->servfail;
  }
}

// ----- What the kernel and the process say

// The drops counter of the UDP socket bound to `port` on 127.0.0.1, from /proc/net/udp.
std::uint64_t socket_drops(std::uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local;
    in >> sl >> local;
    if (local != want) continue;
    std::string field;
    std::vector<std::string> rest;
    while (in >> field) rest.push_back(field);
    return rest.empty() ? 0 : std::stoull(rest.back());
  }
  return 0;
}

double rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// User + system CPU seconds of this process's threads named `name`.
double thread_cpu(std::string_view name) {
  double total = 0;
  const long hz = sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(base + "/stat");
    std::string s;
    std::getline(stat, s);
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(hz);
  }
  closedir(d);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 8;
  double rate = 8000;
  long timeout_ms = 2800;
  std::size_t max_waiting = qv::resolver::kMaxWaitingDatagrams;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (a == "--rate")
      rate = std::atof(argv[i + 1]);
    else if (a == "--timeout-ms")
      timeout_ms = std::atol(argv[i + 1]);
    else if (a == "--max-waiting")
      max_waiting = std::strtoull(argv[i + 1], nullptr, 10);
  }

  qv::async::Runtime app_rt({.workers = 1, .blocking_threads = 1, .thread_name = "bench-app"});
  qv::async::Runtime resolver_rt({.workers = 2, .blocking_threads = 1, .thread_name = "bench-resolver"});
  qv::async::Runtime client_rt({.workers = 2, .blocking_threads = 1, .thread_name = "bench-client"});

  std::atomic<std::uint64_t> doh_connections{0};
  tcp::acceptor acceptor(app_rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t app_port = acceptor.local_endpoint().port();
  qv::async::spawn(app_rt.executor(), accept_silent(&acceptor, &doh_connections));

  qv::resolver::ResolverConfig config;
  config.timeout = std::chrono::milliseconds(timeout_ms);
  config.listen = {asio::ip::address_v4::loopback(), 0};
  config.max_waiting_datagrams = max_waiting;
  config.upstream = bench::upstream_to(app_port);
  auto handle = bench::start_resolver(resolver_rt, config);
  if (!handle) return 1;
  const udp::endpoint resolver(handle->local_addr.address(), handle->local_addr.port());

  udp::socket flooder(client_rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  flooder.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  Counters c;
  const double rss0 = rss_mib();
  const std::uint64_t drops0 = socket_drops(resolver.port());
  auto replies_task = qv::async::spawn(client_rt.executor(), count_replies(&flooder, &c));
  auto flood_task = qv::async::spawn(client_rt.executor(), flood(&flooder, resolver, rate, &c));

  std::printf(
      "one query, new IDs at %.0f/s, DoH silent, time-out %ld ms, up to %zu copies waiting; RSS before "
      "%.1f MiB\n\n",
      rate, timeout_ms, max_waiting, rss0);
  std::printf("%6s %8s %8s %8s %8s %9s %9s %9s %8s\n", "second", "sent", "dropped", "taken", "replies", "SERVFAIL",
              "CPU ms", "RSS MiB", "DoH conn");
  std::uint64_t last_sent = 0, last_drops = drops0, last_replies = 0, last_servfail = 0;
  double last_cpu = thread_cpu("bench-resolver");
  auto row = [&](int second) {
    const std::uint64_t sent = c.sent, drops = socket_drops(resolver.port()), replies = c.replies,
                        servfail = c.servfail;
    const double cpu = thread_cpu("bench-resolver");
    std::printf("%6d %8llu %8llu %8llu %8llu %9llu %9.0f %9.1f %8llu\n", second,
                static_cast<unsigned long long>(sent - last_sent), static_cast<unsigned long long>(drops - last_drops),
                static_cast<unsigned long long>((sent - last_sent) - (drops - last_drops)),
                static_cast<unsigned long long>(replies - last_replies),
                static_cast<unsigned long long>(servfail - last_servfail), (cpu - last_cpu) * 1000, rss_mib(),
                static_cast<unsigned long long>(doh_connections.load()));
    std::fflush(stdout);
    last_sent = sent;
    last_drops = drops;
    last_replies = replies;
    last_servfail = servfail;
    last_cpu = cpu;
  };
  const auto t0 = Clock::now();
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    row(s);
  }
  c.stop = true;
  // The last copies wait out their exchange's time-out, then get their replies.
  const int after = static_cast<int>(timeout_ms / 1000) + 2;
  for (int s = seconds + 1; s <= seconds + after; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    row(s);
  }
  const std::uint64_t drops = socket_drops(resolver.port()) - drops0;
  std::printf("\ntotal: sent %llu, dropped by the kernel %llu, taken %llu, replies %llu (SERVFAIL %llu)\n",
              static_cast<unsigned long long>(c.sent.load()), static_cast<unsigned long long>(drops),
              static_cast<unsigned long long>(c.sent - drops), static_cast<unsigned long long>(c.replies.load()),
              static_cast<unsigned long long>(c.servfail.load()));
  std::error_code ignored;
  flooder.close(ignored);
  return 0;
}
