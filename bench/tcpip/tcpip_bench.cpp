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

#include "testing/tun/host.h"
#include "testing/tun/netns.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_per_run = 3.0;

int tcp_socket_to(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends for the run's duration; returns bytes per second.
double send_for(int fd) {
  std::vector<char> buf(256 * 1024, 'q');
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_per_run));
  std::uint64_t n = 0;
  while (Clock::now() < end) {
    ssize_t k = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (k <= 0) break;
    n += static_cast<std::uint64_t>(k);
  }
  ::shutdown(fd, SHUT_WR);
  char r[64];
  while (::recv(fd, r, sizeof r, 0) > 0) {  // the peer's close tells that everything arrived
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Receives for the run's duration; returns bytes per second.
double recv_for(int fd) {
  std::vector<char> buf(256 * 1024);
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_per_run));
  std::uint64_t n = 0;
  while (Clock::now() < end) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) break;
    n += static_cast<std::uint64_t>(k);
  }
  double rate = static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
  return rate;
}

template <class F>
auto in_ns(const std::string& ns, F f) {
  return std::async(std::launch::async, [ns, f] {
    qv::tun::NetnsGuard g(ns);
    return f();
  });
}

double gbit(double bytes_per_s) { return bytes_per_s * 8 / 1e9; }

// Kernel to kernel over a veth pair between two namespaces: the ceiling.
double veth_ceiling(int mtu, bool offloads) {
  std::string p = "qvb-" + std::to_string(::getpid());
  auto a = qv::tun::Netns::create(p + "-a");
  auto b = qv::tun::Netns::create(p + "-b");
  if (!a || !b) return 0;
  std::string va = "qvba" + std::to_string(mtu), vb = "qvbb" + std::to_string(mtu);
  qv::tun::run_command({"ip", "link", "add", va, "type", "veth", "peer", "name", vb});
  qv::tun::run_command({"ip", "link", "set", va, "netns", a->name()});
  qv::tun::run_command({"ip", "link", "set", vb, "netns", b->name()});
  a->ip({"addr", "add", "198.18.1.1/24", "dev", va});
  b->ip({"addr", "add", "198.18.1.2/24", "dev", vb});
  a->ip({"link", "set", va, "mtu", std::to_string(mtu), "up"});
  b->ip({"link", "set", vb, "mtu", std::to_string(mtu), "up"});
  if (!offloads) {  // every packet MTU-sized through the kernel, as through a TUN
    for (auto [ns, dev] : {std::pair{&*a, va}, std::pair{&*b, vb}}) {
      if (qv::tun::run_command({"ip", "netns", "exec", ns->name(), "ethtool", "-K", dev, "tso", "off", "gso", "off",
                                "gro", "off", "tx-checksumming", "off", "rx-checksumming", "off"}) != 0) {
        return 0;  // no ethtool: no figure rather than a wrong one
      }
    }
  }
  std::promise<void> listening;
  auto server = in_ns(b->name(), [&listening] {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(5001);
    ::inet_pton(AF_INET, "198.18.1.2", &s.sin_addr);
    ::bind(l, reinterpret_cast<sockaddr*>(&s), sizeof s);
    ::listen(l, 1);
    listening.set_value();
    int c = ::accept(l, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    while (::recv(c, buf.data(), buf.size(), 0) > 0) {
    }
    ::close(c);
    ::close(l);
    return 0.0;
  });
  listening.get_future().wait();
  double rate = in_ns(a->name(), [] {
                  int fd = tcp_socket_to("198.18.1.2", 5001);
                  double r = fd >= 0 ? send_for(fd) : 0;
                  if (fd >= 0) ::close(fd);
                  return r;
                }).get();
  server.get();
  return rate;
}

struct StackRun {
  double rate = 0;
  double cpu_s_per_gb = 0;
};

StackRun stack_run(int mtu, bool kernel_to_stack) {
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
  double cpu0 = host.stats().cpu_seconds;
  double rate = in_ns(ns->name(), [&] {
                  if (kernel_to_stack) {
                    int s = tcp_socket_to(addr.stack_v4, 9);
                    double r = s >= 0 ? send_for(s) : 0;
                    if (s >= 0) ::close(s);
                    return r;
                  }
                  int s = tcp_socket_to(addr.stack_v4, 19);
                  if (s < 0) return 0.0;
                  std::uint64_t want = 1ull << 50;
                  ::send(s, &want, 8, MSG_NOSIGNAL);
                  double r = recv_for(s);
                  ::close(s);
                  return r;
                }).get();
  double cpu = host.stats().cpu_seconds - cpu0;
  host.stop();
  double gb = rate * seconds_per_run / 1e9;
  return {rate, gb > 0 ? cpu / gb : 0};
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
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
  long before = rss_kib();
  constexpr int kConns = 1000;
  std::vector<int> fds = in_ns(ns->name(), [&] {
                           std::vector<int> v;
                           for (int i = 0; i < kConns; ++i) {
                             int s = tcp_socket_to(addr.stack_v4, 7);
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
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tcpip-bench: needs root (network namespaces, TUN)\n");
    return 1;
  }
  if (argc > 1) seconds_per_run = std::atof(argv[1]);
  std::printf("each figure: one TCP connection, %.1f s, IPv4\n", seconds_per_run);
  for (int mtu : {1500, 9000}) {
    double ceiling = veth_ceiling(mtu, true);
    double plain = veth_ceiling(mtu, false);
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
