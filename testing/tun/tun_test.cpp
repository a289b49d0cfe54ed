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
#include "testing/tun/kernel_client.h"
#include "testing/tun/netns.h"
#include "testing/tun/pattern.h"

namespace qv::tun {
namespace {

using namespace std::chrono_literals;
using namespace qv::tun::test;

// One namespace with a TUN and a stack host on it.
class TunSetup {
 public:
  TunSetup(int mtu, HostConfig config) {
    auto t = create_netns_tun("qvt", mtu, addr_);
    if (!t) {
      error_ = t.error();
      return;
    }
    ns_.emplace(std::move(t->ns));
    config.mtu = static_cast<std::size_t>(mtu);
    host_ = std::make_unique<StackHost>(t->fd, config);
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
               auto ss = make_sockaddr(i % 2 ? s.addr().stack_v6 : s.addr().stack_v4, 7, len);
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
