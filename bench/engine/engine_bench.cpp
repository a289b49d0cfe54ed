// engine-bench: the packet engine between the Linux kernel (the guest, in a network namespace behind a
// TUN) and a fast SOCKS5 stand-in with servers on 127.0.0.1, all on this machine: one and ten streams
// each way at MTU 1500, request/response latency on one held connection, connections per second, the
// engine's resident memory idle, with 512 open TCP connections and with 1000 UDP flows, and the
// kernel-only ceiling over veth in the same run. The engine runs in its own process (tun-harness
// --engine), so its memory and CPU are its own. Linux, root. See README.md.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/engine/engine_process.h"
#include "testing/tun/bench_util.h"
#include "testing/tun/loopback_servers.h"
#include "testing/tun/socks_standin.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::tun;
using namespace qv::tun::bench;

double secs = 3.0;
volatile std::sig_atomic_t g_stop = 0;  // set by the signal handler only
void on_signal(int) { g_stop = 1; }
const std::string kV4 = "198.19.0.1";

double upload(const std::string& ns, int streams) {
  std::vector<std::future<double>> runs;
  for (int i = 0; i < streams; ++i) {
    runs.push_back(in_ns(ns, [] {
      int s = tcp_socket_to(kV4, 9);
      double r = s >= 0 ? send_for(s, secs) : 0;
      if (s >= 0) ::close(s);
      return r;
    }));
  }
  double sum = 0;
  for (auto& r : runs) sum += r.get();
  return sum;
}

double download(const std::string& ns, int streams) {
  std::vector<std::future<double>> runs;
  for (int i = 0; i < streams; ++i) {
    runs.push_back(in_ns(ns, [] {
      int s = tcp_socket_to(kV4, 19);
      if (s < 0) return 0.0;
      std::uint64_t want = 1ull << 50;
      ::send(s, &want, 8, MSG_NOSIGNAL);
      double r = recv_for(s, secs);
      ::close(s);
      return r;
    }));
  }
  double sum = 0;
  for (auto& r : runs) sum += r.get();
  return sum;
}

struct Latency {
  double p50_us = 0, p99_us = 0;
  std::size_t samples = 0;
};

// 64-byte requests answered by the echo server, one at a time on one connection.
Latency latency(const std::string& ns) {
  return in_ns(ns,
               [] {
                 Latency l;
                 int s = tcp_socket_to(kV4, 7);
                 if (s < 0) return l;
                 int one = 1;
                 ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                 char req[64] = {}, rep[64];
                 std::vector<double> us;
                 auto end = Clock::now() + seconds(secs);
                 while (Clock::now() < end) {
                   auto t0 = Clock::now();
                   if (::send(s, req, sizeof req, MSG_NOSIGNAL) != sizeof req) break;
                   if (::recv(s, rep, sizeof rep, MSG_WAITALL) != sizeof rep) break;
                   us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                 }
                 ::close(s);
                 if (us.empty()) return l;
                 std::sort(us.begin(), us.end());
                 l.samples = us.size();
                 l.p50_us = us[us.size() / 2];
                 l.p99_us = us[us.size() * 99 / 100];
                 return l;
               })
      .get();
}

// Connect, one byte each way, close; one after the other.
double connections_per_second(const std::string& ns) {
  return in_ns(ns,
               [] {
                 std::size_t n = 0;
                 auto t0 = Clock::now();
                 auto end = t0 + seconds(secs);
                 while (Clock::now() < end) {
                   int s = tcp_socket_to(kV4, 7);
                   if (s < 0) break;
                   char b = 'x';
                   bool ok = ::send(s, &b, 1, MSG_NOSIGNAL) == 1 && ::recv(s, &b, 1, 0) == 1;
                   ::close(s);
                   if (!ok) break;
                   ++n;
                 }
                 return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
               })
      .get();
}

// Opens `count` connections that each echo five bytes, and keeps them open.
std::vector<int> open_connections(const std::string& ns, int count) {
  return in_ns(ns,
               [count] {
                 std::vector<int> v;
                 for (int i = 0; i < count; ++i) {
                   int s = tcp_socket_to(kV4, 7);
                   if (s < 0) break;
                   char r[5];
                   if (::send(s, "hello", 5, MSG_NOSIGNAL) != 5 || ::recv(s, r, 5, MSG_WAITALL) != 5) {
                     ::close(s);
                     break;
                   }
                   v.push_back(s);
                 }
                 return v;
               })
      .get();
}

// `count` UDP flows, each one DNS query answered through its own association; opened 100 at a time so
// that the burst stays within the TUN's queue.
std::vector<int> open_udp_flows(const std::string& ns, int count) {
  return in_ns(ns,
               [count] {
                 std::vector<int> v;
                 sockaddr_in to{};
                 to.sin_family = AF_INET;
                 to.sin_port = htons(53);
                 ::inet_pton(AF_INET, "198.19.0.53", &to.sin_addr);
                 const std::uint8_t query[] = {0x12, 0x34, 1, 0,   0,   1,   0,   0, 0, 0, 0, 0,
                                               1,    'a',  4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
                 std::size_t answered = 0;
                 for (int first = 0; first < count; first += 100) {
                   std::size_t from = v.size();
                   for (int i = first; i < std::min(count, first + 100); ++i) {
                     int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                     timeval tv{5, 0};
                     ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                     ::sendto(s, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                     v.push_back(s);
                   }
                   for (std::size_t k = from; k < v.size(); ++k) {
                     char r[512];
                     answered += ::recv(v[k], r, sizeof r, 0) > 0;
                   }
                 }
                 if (answered != v.size()) std::fprintf(stderr, "udp: %zu of %zu flows answered\n", answered, v.size());
                 return v;
               })
      .get();
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "engine-bench: needs root (network namespaces, TUN)\n");
    return 1;
  }
  if (argc > 1) secs = std::atof(argv[1]);
  raise_fd_limit();  // 1000 UDP flows hold several sockets each, on both sides
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  qv::async::Runtime rt(qv::async::Runtime::Options{2, 1, "bench-servers"});
  LoopbackServers servers(rt.executor(), false);
  StandinConfig sc;
  sc.map = loopback_ports(
      {{9, servers.sink_port()}, {19, servers.source_port()}, {7, servers.echo_port()}, {53, servers.dns_port()}});
  auto standin = std::move(*SocksStandin::start(rt.executor(), sc));
  std::string ns = "qvbe-" + std::to_string(::getpid());
  std::printf("each throughput figure: %.1f s, IPv4, MTU 1500\n", secs);

  double ceiling = veth_ceiling(1500, true, secs);
  double plain = veth_ceiling(1500, false, secs);
  std::printf("ceiling: veth kernel-to-kernel, one stream: %.2f Gbit/s with offloads, %.2f Gbit/s without\n",
              gbit(ceiling), gbit(plain));
  std::fflush(stdout);

  EngineProcess engine(ns, standin->endpoint().port(), 1500);
  if (!engine.ready()) {
    std::fprintf(stderr, "engine-bench: the engine did not start (%s)\n", QV_TUN_HARNESS);
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  if (argc > 2 && std::string(argv[2]) == "hold") {  // keeps the setup for measuring by hand
    std::printf("holding: netns %s, engine pid %d; stop with SIGINT\n", ns.c_str(), static_cast<int>(engine.pid()));
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(100ms);
    return 0;
  }
  long idle = engine.rss_kib();
  std::printf("engine RSS idle: %.1f MiB\n", idle / 1024.0);

  auto conns = open_connections(ns, 512);
  std::this_thread::sleep_for(300ms);
  long with_tcp = engine.rss_kib();
  std::printf("engine RSS with %zu open TCP connections (5 bytes echoed each): %.1f MiB (%.1f KiB each)\n",
              conns.size(), with_tcp / 1024.0, conns.empty() ? 0.0 : double(with_tcp - idle) / conns.size());
  for (int s : conns) ::close(s);
  std::fflush(stdout);
  std::this_thread::sleep_for(1s);

  auto flows = open_udp_flows(ns, 1000);
  std::this_thread::sleep_for(300ms);
  long with_udp = engine.rss_kib();
  std::printf("engine RSS with %zu UDP flows: %.1f MiB (%.1f KiB each)\n", flows.size(), with_udp / 1024.0,
              flows.empty() ? 0.0 : double(with_udp - idle) / flows.size());
  for (int s : flows) ::close(s);
  std::fflush(stdout);

  std::this_thread::sleep_for(1s);
  engine.reset_peak_rss();  // the peak of the transfers alone, not of the connection and flow tables above
  auto pct = [&](double r) { return ceiling > 0 ? 100 * r / ceiling : 0; };
  auto pct_plain = [&](double r) { return plain > 0 ? 100 * r / plain : 0; };
  for (int streams : {1, 10}) {
    double cpu0 = engine.cpu_seconds();
    double up = upload(ns, streams);
    double cpu_up = engine.cpu_seconds() - cpu0;
    cpu0 = engine.cpu_seconds();
    double down = download(ns, streams);
    double cpu_down = engine.cpu_seconds() - cpu0;
    std::printf(
        "%2d stream%s up (guest -> far end): %.2f Gbit/s = %.0f%% of the ceiling (%.0f%% without offloads), "
        "engine %.2f s CPU per GB\n",
        streams, streams > 1 ? "s" : " ", gbit(up), pct(up), pct_plain(up), cpu_up / (up * secs / 1e9));
    std::printf(
        "%2d stream%s down (far end -> guest): %.2f Gbit/s = %.0f%% of the ceiling (%.0f%% without offloads), "
        "engine %.2f s CPU per GB\n",
        streams, streams > 1 ? "s" : " ", gbit(down), pct(down), pct_plain(down), cpu_down / (down * secs / 1e9));
    std::fflush(stdout);
  }
  std::printf("engine peak RSS over the transfers: %.1f MiB\n", engine.peak_rss_kib() / 1024.0);
  Latency l = latency(ns);
  std::printf("request/response, 64 bytes on one connection: p50 %.0f us, p99 %.0f us (%zu samples)\n", l.p50_us,
              l.p99_us, l.samples);
  std::printf("connections per second (connect, one byte each way, close): %.0f\n", connections_per_second(ns));
  return 0;
}
