// The stack against the Linux kernel's TCP, through a TUN device in a network namespace per test.
// Needs root (CI runs as root); skips itself otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tun/host.h"
#include "testing/tun/netns.h"
#include "testing/tun/pattern.h"

namespace qv::tun {
namespace {

using namespace std::chrono_literals;

bool can_run() { return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0; }

std::uint64_t bulk_bytes() {
  const char* v = std::getenv("QV_TUN_BULK_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : 100ull * 1000 * 1000;
}

// One namespace with a TUN and a stack host on it.
class TunSetup {
 public:
  TunSetup(int mtu, HostConfig config) {
    static std::atomic<int> counter{0};
    int n = counter++;
    std::string name = "qvt-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    auto ns = Netns::create(name);
    if (!ns) {
      error_ = ns.error();
      return;
    }
    ns_.emplace(std::move(*ns));
    // Unique across the test processes ctest runs side by side: the TUN is born in the root namespace.
    auto fd = setup_tun_in_netns(*ns_, "qvt" + std::to_string(::getpid()) + "-" + std::to_string(n), mtu, addr_);
    if (!fd) {
      error_ = fd.error();
      return;
    }
    config.mtu = static_cast<std::size_t>(mtu);
    host_ = std::make_unique<StackHost>(*fd, config);
    host_->start();
  }
  ~TunSetup() {
    if (host_) host_->stop();
  }
  const std::string& error() const { return error_; }
  const std::string& netns() const { return ns_->name(); }
  StackHost& host() { return *host_; }
  const TunAddressing& addr() const { return addr_; }

 private:
  std::string error_;
  TunAddressing addr_;
  std::optional<Netns> ns_;
  std::unique_ptr<StackHost> host_;
};

// Runs f on a thread inside the namespace (network namespaces are per thread).
template <class F>
auto in_netns(const std::string& ns, F f) {
  return std::async(std::launch::async, [ns, f]() mutable {
    NetnsGuard g(ns);
    EXPECT_TRUE(g.ok());
    return f();
  });
}

sockaddr_storage make_addr(const std::string& ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A blocking client socket with a receive/send time-out; local_port 0 lets the kernel choose.
Fd connect_to(const std::string& ip, std::uint16_t port, int* err, std::uint16_t local_port = 0) {
  socklen_t len;
  auto ss = make_addr(ip, port, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (local_port) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t bl;
    auto b = make_addr(ss.ss_family == AF_INET6 ? "::" : "0.0.0.0", local_port, bl);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&b), bl) != 0) {
      *err = errno;
      ::close(fd);
      return Fd();
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *err = errno;
    ::close(fd);
    return Fd();
  }
  *err = 0;
  return Fd(fd);
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    p += k, n -= static_cast<std::size_t>(k);
  }
  return true;
}

struct Transfer {
  std::uint64_t bytes = 0;
  std::uint64_t mismatches = 0;
  int error = 0;
};

// Sends n pattern bytes to the sink; the result is what the sink reports back.
Transfer to_sink(const std::string& ip, std::uint16_t port, std::uint64_t n) {
  Transfer t;
  Fd fd = connect_to(ip, port, &t.error);
  if (t.error) return t;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (std::uint64_t off = 0; off < n;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
    fill_pattern(buf.data(), k, off);
    if (!send_all(fd.get(), buf.data(), k)) {
      t.error = errno;
      return t;
    }
    off += k;
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::uint8_t r[16];
  std::size_t got = 0;
  while (got < 16) {
    ssize_t k = ::recv(fd.get(), r + got, 16 - got, 0);
    if (k <= 0) {
      t.error = k == 0 ? EPIPE : errno;
      return t;
    }
    got += static_cast<std::size_t>(k);
  }
  std::memcpy(&t.bytes, r, 8);
  std::memcpy(&t.mismatches, r + 8, 8);
  if (::recv(fd.get(), r, 1, 0) != 0) t.error = EPROTO;  // the sink closes after its report
  return t;
}

// Asks the source for n bytes and checks them.
Transfer from_source(const std::string& ip, std::uint16_t port, std::uint64_t n, std::uint16_t local_port = 0) {
  Transfer t;
  Fd fd = connect_to(ip, port, &t.error, local_port);
  if (t.error) return t;
  if (!send_all(fd.get(), reinterpret_cast<const std::uint8_t*>(&n), 8)) {
    t.error = errno;
    return t;
  }
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    ssize_t k = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      t.error = errno;
      return t;
    }
    if (k == 0) break;
    t.mismatches += count_mismatches(buf.data(), static_cast<std::size_t>(k), t.bytes);
    t.bytes += static_cast<std::uint64_t>(k);
  }
  return t;
}

#define SKIP_UNLESS_ROOT() \
  if (!can_run()) GTEST_SKIP() << "needs root and /dev/net/tun"

struct BulkCase {
  int mtu;
  bool faults;
  bool ipv6;
};

class TunBulk : public ::testing::TestWithParam<BulkCase> {};

// Both directions at once, byte-exact, over one namespace per case.
TEST_P(TunBulk, HundredMegabytesEachWayArriveByteExact) {
  SKIP_UNLESS_ROOT();
  const BulkCase c = GetParam();
  HostConfig config;
  if (c.faults) config.inbound = config.outbound = Faults{0.02, 0.01, 0.01, 0.005};
  TunSetup s(c.mtu, config);
  ASSERT_EQ(s.error(), "");
  std::string ip = c.ipv6 ? s.addr().stack_v6 : s.addr().stack_v4;
  std::uint64_t n = bulk_bytes();
  auto up = in_netns(s.netns(), [&] { return to_sink(ip, 9, n); });
  auto down = in_netns(s.netns(), [&] { return from_source(ip, 19, n); });
  Transfer u = up.get(), d = down.get();
  EXPECT_EQ(u.error, 0) << std::strerror(u.error);
  EXPECT_EQ(u.bytes, n);
  EXPECT_EQ(u.mismatches, 0u);
  EXPECT_EQ(d.error, 0) << std::strerror(d.error);
  EXPECT_EQ(d.bytes, n);
  EXPECT_EQ(d.mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Mtus, TunBulk,
                         ::testing::Values(BulkCase{1280, false, true}, BulkCase{1500, false, false},
                                           BulkCase{9000, false, false}, BulkCase{1280, true, true},
                                           BulkCase{1500, true, false}, BulkCase{9000, true, false}),
                         [](const auto& info) {
                           return "Mtu" + std::to_string(info.param.mtu) + (info.param.ipv6 ? "Ipv6" : "Ipv4") +
                                  (info.param.faults ? "WithFaults" : "Clean");
                         });

TEST(TunKernel, ManyParallelConnectionsEcho) {
  SKIP_UNLESS_ROOT();
  TunSetup s(1500, HostConfig{});
  ASSERT_EQ(s.error(), "");
  constexpr int kConns = 300;
  constexpr std::size_t kBytes = 20000;
  auto r = in_netns(s.netns(), [&] {
             std::vector<Fd> fds;
             std::vector<std::size_t> sent(kConns), got(kConns);
             std::uint64_t bad = 0;
             for (int i = 0; i < kConns; ++i) {
               socklen_t len;
               auto ss = make_addr(i % 2 ? s.addr().stack_v6 : s.addr().stack_v4, 7, len);
               int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
               ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);  // completes in the loop below
               fds.emplace_back(fd);
             }
             std::vector<std::uint8_t> buf(kBytes), in(65536);
             auto deadline = std::chrono::steady_clock::now() + 60s;
             std::size_t done = 0;
             while (done < kConns && std::chrono::steady_clock::now() < deadline) {
               std::vector<pollfd> pf;
               for (int i = 0; i < kConns; ++i) {
                 short ev = got[i] < kBytes ? POLLIN : 0;
                 if (sent[i] < kBytes) ev |= POLLOUT;
                 pf.push_back({fds[i].get(), ev, 0});
               }
               ::poll(pf.data(), pf.size(), 100);
               done = 0;
               for (int i = 0; i < kConns; ++i) {
                 if (pf[i].revents & POLLOUT && sent[i] < kBytes) {
                   fill_pattern(buf.data(), kBytes - sent[i], sent[i] + static_cast<std::uint64_t>(i) * 7919);
                   ssize_t k = ::send(fds[i].get(), buf.data(), kBytes - sent[i], MSG_NOSIGNAL);
                   if (k > 0) sent[i] += static_cast<std::size_t>(k);
                   if (sent[i] == kBytes) ::shutdown(fds[i].get(), SHUT_WR);
                 }
                 if (pf[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                   ssize_t k = ::recv(fds[i].get(), in.data(), in.size(), 0);
                   if (k > 0) {
                     bad += count_mismatches(in.data(), static_cast<std::size_t>(k),
                                             got[i] + static_cast<std::uint64_t>(i) * 7919);
                     got[i] += static_cast<std::size_t>(k);
                   }
                 }
                 done += got[i] == kBytes;
               }
             }
             return std::make_pair(done, bad);
           }).get();
  EXPECT_EQ(r.first, static_cast<std::size_t>(kConns));
  EXPECT_EQ(r.second, 0u);
  EXPECT_GE(s.host().stats().accepted, static_cast<std::uint64_t>(kConns));
}

TEST(TunKernel, SynToClosedPortGetsReset) {
  SKIP_UNLESS_ROOT();
  TunSetup s(1500, HostConfig{});
  ASSERT_EQ(s.error(), "");
  for (const std::string& ip : std::vector<std::string>{s.addr().stack_v4, s.addr().stack_v6}) {
    auto t0 = std::chrono::steady_clock::now();
    int err = in_netns(s.netns(), [&] {
                int e = 0;
                connect_to(ip, 4321, &e);
                return e;
              }).get();
    EXPECT_EQ(err, ECONNREFUSED) << ip << ": " << std::strerror(err);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // a reset, not a time-out
  }
}

TEST(TunKernel, TimeoutAbortsSilentPeer) {
  SKIP_UNLESS_ROOT();
  HostConfig config;
  config.socket_timeout = 1s;
  config.tcp.min_rto = 100ms;
  TunSetup s(1500, config);
  ASSERT_EQ(s.error(), "");
  auto r = in_netns(s.netns(), [&] {
             int err = 0;
             Fd fd = connect_to(s.addr().stack_v4, 19, &err);
             if (err) return std::make_pair(err, std::chrono::milliseconds(0));
             std::uint64_t n = 1ull << 40;  // more than will ever flow
             send_all(fd.get(), reinterpret_cast<const std::uint8_t*>(&n), 8);
             std::uint8_t buf[65536];
             ::recv(fd.get(), buf, sizeof buf, MSG_WAITALL);
             // From now on nothing the kernel sends reaches the stack: its peer went silent.
             s.host().set_faults(Faults{1.0, 0, 0, 0}, Faults{});
             auto t0 = std::chrono::steady_clock::now();
             for (;;) {
               ssize_t k = ::recv(fd.get(), buf, sizeof buf, 0);
               if (k <= 0) {
                 err = k == 0 ? 0 : errno;
                 break;
               }
             }
             return std::make_pair(
                 err, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
           }).get();
  EXPECT_EQ(r.first, ECONNRESET) << std::strerror(r.first);
  EXPECT_GE(r.second, 900ms);
  EXPECT_LT(r.second, 10s);
  EXPECT_EQ(s.host().stats().sockets, 0u);
}

TEST(TunKernel, TimeWaitThenNewSynOnSameFourTuple) {
  SKIP_UNLESS_ROOT();
  TunSetup s(1500, HostConfig{});
  ASSERT_EQ(s.error(), "");
  const std::uint16_t port = 40123;
  // The source closes first, so the stack's side ends in TIME-WAIT.
  Transfer first = in_netns(s.netns(), [&] { return from_source(s.addr().stack_v4, 19, 5000, port); }).get();
  ASSERT_EQ(first.error, 0) << std::strerror(first.error);
  ASSERT_EQ(first.bytes, 5000u);
  bool time_wait = false;
  for (int i = 0; i < 100 && !time_wait; ++i) {
    for (const auto& v : s.host().sockets()) {
      time_wait |= v.state == tcpip::TcpState::kTimeWait && v.remote && v.remote->port == port;
    }
    if (!time_wait) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(time_wait);
  Transfer second = in_netns(s.netns(), [&] { return from_source(s.addr().stack_v4, 19, 70000, port); }).get();
  EXPECT_EQ(second.error, 0) << std::strerror(second.error);
  EXPECT_EQ(second.bytes, 70000u);
  EXPECT_EQ(second.mismatches, 0u);
}

}  // namespace
}  // namespace qv::tun
