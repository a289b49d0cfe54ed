// Shared by the benchmarks that run on the TUN harness: blocking client sockets, timed transfers, and
// the kernel-only ceiling (one TCP connection between two namespaces over a veth pair). Linux, root.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/tun/netns.h"

namespace qv::tun::bench {

using Clock = std::chrono::steady_clock;

inline Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

inline double gbit(double bytes_per_s) { return bytes_per_s * 8 / 1e9; }

// A connected blocking TCP socket (IPv4 or IPv6 by the address's form), -1 on failure.
inline int tcp_socket_to(const std::string& ip, std::uint16_t port) {
  int err = 0;
  return connect_blocking(ip, port, 20, &err);
}

// Sends for `secs`, then half-closes and waits for the peer's close; returns bytes per second.
inline double send_for(int fd, double secs) {
  std::vector<char> buf(256 * 1024, 'q');
  auto t0 = Clock::now();
  auto end = t0 + seconds(secs);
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

// Receives for `secs`; returns bytes per second.
inline double recv_for(int fd, double secs) {
  std::vector<char> buf(256 * 1024);
  auto t0 = Clock::now();
  auto end = t0 + seconds(secs);
  std::uint64_t n = 0;
  while (Clock::now() < end) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) break;
    n += static_cast<std::uint64_t>(k);
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The benchmark's `key=value` arguments from argv[first] on; none when one lacks its '='.
inline std::optional<std::map<std::string, std::string>> key_values(int argc, char** argv, int first) {
  std::map<std::string, std::string> opt;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) return std::nullopt;
    opt[a.substr(0, eq)] = a.substr(eq + 1);
  }
  return opt;
}

// Raises this process's limit of open descriptors to the hard limit: many connections hold several each.
inline void raise_fd_limit() {
  rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Runs f on a thread inside the namespace.
template <class F>
auto in_ns(const std::string& ns, F f) {
  return std::async(std::launch::async, [ns, f]() mutable {
    NetnsGuard g(ns);
    return f();
  });
}

// Resident memory of a process in KiB ("self" for this one).
// A memory figure of a process's status, in KiB: "VmRSS" (resident now) or "VmHWM" (the peak).
inline long rss_kib(const std::string& pid = "self", const std::string& field = "VmRSS") {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// Kernel to kernel over a veth pair between two namespaces, one connection for `secs`: the ceiling.
// Without offloads every packet is MTU-sized, as through a TUN; 0 when ethtool is missing.
inline double veth_ceiling(int mtu, bool offloads, double secs) {
  std::string p = "qvb-" + std::to_string(::getpid());
  auto a = Netns::create(p + "-a");
  auto b = Netns::create(p + "-b");
  if (!a || !b) return 0;
  std::string va = "qvba" + std::to_string(mtu), vb = "qvbb" + std::to_string(mtu);
  run_command({"ip", "link", "add", va, "type", "veth", "peer", "name", vb});
  run_command({"ip", "link", "set", va, "netns", a->name()});
  run_command({"ip", "link", "set", vb, "netns", b->name()});
  a->ip({"addr", "add", "198.18.1.1/24", "dev", va});
  b->ip({"addr", "add", "198.18.1.2/24", "dev", vb});
  a->ip({"link", "set", va, "mtu", std::to_string(mtu), "up"});
  b->ip({"link", "set", vb, "mtu", std::to_string(mtu), "up"});
  if (!offloads) {
    for (auto [ns, dev] : {std::pair{&*a, va}, std::pair{&*b, vb}}) {
      if (run_command({"ip", "netns", "exec", ns->name(), "ethtool", "-K", dev, "tso", "off", "gso", "off", "gro",
                       "off", "tx-checksumming", "off", "rx-checksumming", "off"}) != 0) {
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
  double rate = in_ns(a->name(), [secs] {
                  int fd = tcp_socket_to("198.18.1.2", 5001);
                  double r = fd >= 0 ? send_for(fd, secs) : 0;
                  if (fd >= 0) ::close(fd);
                  return r;
                }).get();
  server.get();
  return rate;
}

}  // namespace qv::tun::bench
