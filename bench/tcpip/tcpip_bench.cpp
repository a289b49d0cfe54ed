// tcpip-bench: throughput of the user-space stack against the kernel's TCP through a TUN device
// (kernel to stack and stack to kernel, MTU 1500 and 9000), the kernel-to-kernel ceiling over a
// veth pair measured in the same run, CPU time of the stack thread per gigabyte, and the resident
// memory of 1000 idle connections. Linux, root. See README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/tun/bench_util.h"
#include "testing/tun/host.h"
#include "testing/tun/netns.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::tun::bench;

// Length in seconds of each timed transfer; main may replace it from argv[1], and stack_run also
// uses it to turn a rate into gigabytes.
double seconds_per_run = 3.0;

// A rate left at 0 means the namespace or TUN setup failed or no connection was made.
struct StackRun {
  double rate = 0;
  double cpu_s_per_gb = 0;
};

StackRun stack_run(int mtu, bool kernel_to_stack) {
  // The counter keeps names apart between calls; it is read for the namespace name and incremented
  // only in the TUN name, so both names carry the same number.
  static int n = 0;
  auto ns = qv::tun::Netns::create("qvbt-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  if (!ns) return {};
  qv::tun::TunAddressing addr;
  auto fd =
      qv::tun::setup_tun_in_netns(*ns, "qvbt" + std::to_string(::getpid()) + "-" + std::to_string(n++), mtu, addr);
  if (!fd) return {};
  qv::tun::HostConfig cfg;
  cfg.mtu = static_cast<std::size_t>(mtu);
  cfg.verify = false;
  qv::tun::StackHost host(*fd, cfg);
  host.start();
  // Stack CPU time is sampled after start(), so the difference below covers only the timed
  // transfer.
  double cpu0 = host.stats().cpu_seconds;
  // in_ns runs the lambda inside the namespace and returns a future; get() blocks until the
  // transfer ends.
  double rate = in_ns(ns->name(), [&] {
                  if (kernel_to_stack) {
                    int s = tcp_socket_to(addr.stack_v4, 9);
                    double r = s >= 0 ? send_for(s, seconds_per_run) : 0;
                    if (s >= 0) ::close(s);
                    return r;
                  }
                  int s = tcp_socket_to(addr.stack_v4, 19);
                  if (s < 0) return 0.0;
                  // The 8-byte count is sent raw in host byte order and is far more than a few
                  // seconds can carry, so recv_for is bounded by seconds_per_run.
                  std::uint64_t want = 1ull << 50;
                  ::send(s, &want, 8, MSG_NOSIGNAL);
                  double r = recv_for(s, seconds_per_run);
                  ::close(s);
                  return r;
                }).get();
  double cpu = host.stats().cpu_seconds - cpu0;
  host.stop();
  // Rate is in bytes per second: 1e9 B/s for 3 s gives 3 GB, and 1.5 s of CPU then gives 0.5 s per
  // GB; a zero rate reports 0 rather than dividing by zero.
  double gb = rate * seconds_per_run / 1e9;
  return {rate, gb > 0 ? cpu / gb : 0};
}

// Resident memory of 1000 idle established connections (each has echoed one short message).
void idle_rss() {
  auto ns = qv::tun::Netns::create("qvbi-" + std::to_string(::getpid()));
  if (!ns) return;
  qv::tun::TunAddressing addr;
  auto fd = qv::tun::setup_tun_in_netns(*ns, "qvbi" + std::to_string(::getpid()), 1500, addr);
  if (!fd) return;
  qv::tun::HostConfig cfg;
  qv::tun::StackHost host(*fd, cfg);
  host.start();
  std::this_thread::sleep_for(100ms);
  // The baseline RSS is taken after the stack has run for 100 ms and before any connection opens.
  long before = rss_kib();
  constexpr int kConns = 1000;
  std::vector<int> fds = in_ns(ns->name(), [&] {
                           std::vector<int> v;
                           for (int i = 0; i < kConns; ++i) {
                             int s = tcp_socket_to(addr.stack_v4, 7);
                             // The loop stops at the first failed connect, so fewer than 1000
                             // connections may be measured; the per-connection figure divides by
                             // the count actually opened.
                             if (s < 0) break;
                             ::send(s, "hello", 5, MSG_NOSIGNAL);
                             char r[5];
                             ::recv(s, r, 5, MSG_WAITALL);
                             v.push_back(s);
                           }
                           return v;
                         }).get();
  std::this_thread::sleep_for(200ms);
  long after = rss_kib();
  auto st = host.stats();
  // With 10000 KiB before, 30000 KiB after and 1000 connections, this prints 20.0 KiB per
  // connection.
  std::printf(
      "idle connections: %zu open, process RSS %ld KiB before, %ld KiB after: %.1f KiB per connection "
      "(buffers 2 x 256 KiB each, zeroed lazily; control block %zu bytes)\n",
      fds.size(), before, after, fds.empty() ? 0.0 : static_cast<double>(after - before) / fds.size(),
      st.sockets ? sizeof(qv::tcpip::TcpSocket) : sizeof(qv::tcpip::TcpSocket));
  for (int s : fds) ::close(s);
  host.stop();
}

}  // namespace

int main(int argc, char** argv) {
  // Network namespaces and TUN devices both need root.
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tcpip-bench: needs root (network namespaces, TUN)\n");
    return 1;
  }
  // atof returns 0 for an argument that is not a number, which makes every run zero-length.
  if (argc > 1) seconds_per_run = std::atof(argv[1]);
  std::printf("each figure: one TCP connection, %.1f s, IPv4\n", seconds_per_run);
  for (int mtu : {1500, 9000}) {
    double ceiling = veth_ceiling(mtu, true, seconds_per_run);
    // A zero result here prints "n/a" and makes pct return 0 instead of dividing by it.
    double plain = veth_ceiling(mtu, false, seconds_per_run);
    StackRun in = stack_run(mtu, true), out = stack_run(mtu, false);
    auto pct = [](double a, double b) { return b > 0 ? 100 * a / b : 0; };
    std::printf("mtu %d: veth kernel-to-kernel %.2f Gbit/s (offloads off: %s)\n", mtu, gbit(ceiling),
                plain > 0 ? (std::to_string(gbit(plain)).substr(0, 5)).c_str() : "n/a, needs ethtool");
    std::printf("  kernel->stack %.2f Gbit/s = %.0f%% of the ceiling (%.0f%% without offloads), %.2f s CPU per GB\n",
                gbit(in.rate), pct(in.rate, ceiling), pct(in.rate, plain), in.cpu_s_per_gb);
    std::printf("  stack->kernel %.2f Gbit/s = %.0f%% of the ceiling (%.0f%% without offloads), %.2f s CPU per GB\n",
                gbit(out.rate), pct(out.rate, ceiling), pct(out.rate, plain), out.cpu_s_per_gb);
    std::fflush(stdout);
  }
  idle_rss();
  return 0;
}
