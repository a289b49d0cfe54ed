// The packet engine against the Linux kernel: the kernel in a network namespace is the guest behind a
// TUN device; the engine carries its connections through the SOCKS5 stand-in to servers on 127.0.0.1.
// Needs root (CI runs as root); skips itself otherwise.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qv-base/log.h"
#include "testing/tun/engine_host.h"
#include "testing/tun/kernel_client.h"
#include "testing/tun/loopback_servers.h"
#include "testing/tun/socks_standin.h"

namespace qv::tun {
namespace {

using namespace std::chrono_literals;
using namespace qv::tun::test;

// A namespace whose TUN is served by the engine; the stand-in and the servers run in this process.
class EngineTun {
 public:
  explicit EngineTun(int mtu = 1500, netstack::EngineConfig config = {}) : servers_(rt_.executor()) {
    StandinConfig sc;
    std::map<std::uint16_t, std::uint16_t> ports{{9, servers_.sink_port()},
                                                 {19, servers_.source_port()},
                                                 {7, servers_.echo_port()},
                                                 {80, servers_.http_port()},
                                                 {53, servers_.dns_port()}};
    sc.map = [ports](const Endpoint& t) -> std::optional<Endpoint> {
      auto it = ports.find(t.port());
      if (it == ports.end()) return std::nullopt;
      return Endpoint(asio::ip::address_v4::loopback(), it->second);
    };
    standin_ = std::move(*SocksStandin::start(rt_.executor(), sc));
    auto tun = create_netns_tun("qve", mtu, addr_);
    if (!tun) {
      error_ = tun.error();
      return;
    }
    ns_.emplace(std::move(tun->ns));
    config.socks_proxy = standin_->endpoint();
    config.mtu = static_cast<std::uint16_t>(mtu);
    host_ = std::make_unique<EngineHost>(tun->fd, config);
    host_->start();
  }
  ~EngineTun() {
    if (host_) host_->stop();
  }
  const std::string& error() const { return error_; }
  const std::string& netns() const { return ns_->name(); }
  const TunAddressing& addr() const { return addr_; }
  EngineHost& host() { return *host_; }
  LoopbackServers& servers() { return servers_; }
  SocksStandin& standin() { return *standin_; }

 private:
  async::Runtime rt_;
  LoopbackServers servers_;
  std::unique_ptr<SocksStandin> standin_;
  std::string error_;
  TunAddressing addr_;
  std::optional<Netns> ns_;
  std::unique_ptr<EngineHost> host_;
};

TEST(EngineTun, CurlFetchesAPage) {
  SKIP_UNLESS_ROOT();
  EngineTun t;
  ASSERT_EQ(t.error(), "");
  for (const std::string& url : {"http://" + t.addr().stack_v4 + "/", "http://[" + t.addr().stack_v6 + "]/"}) {
    auto [rc, out] = run_capture({"ip", "netns", "exec", t.netns(), "curl", "-s", "--max-time", "10", url});
    EXPECT_EQ(rc, 0) << url;
    EXPECT_EQ(out, LoopbackServers::kPage) << url;
  }
}

TEST(EngineTun, DigGetsAnAnswerOverUdp) {
  SKIP_UNLESS_ROOT();
  EngineTun t;
  ASSERT_EQ(t.error(), "");
  auto [rc, out] = run_capture(
      {"ip", "netns", "exec", t.netns(), "dig", "+short", "+tries=1", "+time=5", "@198.19.0.53", "far-end.test", "A"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "192.0.2.1\n");
  EXPECT_EQ(t.standin().stats().associations, 1u);
}

TEST(EngineTun, HundredMegabytesEachWayArriveByteExact) {
  SKIP_UNLESS_ROOT();
  EngineTun t;
  ASSERT_EQ(t.error(), "");
  std::uint64_t n = bulk_bytes();
  auto up = in_netns(t.netns(), [&] { return to_sink(t.addr().stack_v4, 9, n); });
  auto down = in_netns(t.netns(), [&] { return from_source(t.addr().stack_v6, 19, n); });
  Transfer u = up.get(), d = down.get();
  EXPECT_EQ(u.error, 0) << std::strerror(u.error);
  EXPECT_EQ(u.bytes, n);
  EXPECT_EQ(u.mismatches, 0u);
  EXPECT_EQ(d.error, 0) << std::strerror(d.error);
  EXPECT_EQ(d.bytes, n);
  EXPECT_EQ(d.mismatches, 0u);
  EXPECT_EQ(t.standin().stats().resets, 0u);
}

TEST(EngineTun, RefusedTargetResetsTheClientQuickly) {
  SKIP_UNLESS_ROOT();
  EngineTun t;
  ASSERT_EQ(t.error(), "");
  auto t0 = std::chrono::steady_clock::now();
  int err = in_netns(t.netns(), [&] {
              int e = 0;
              Fd fd = connect_to(t.addr().stack_v4, 4321, &e);  // the engine accepts, then CONNECT is refused
              if (e) return e;
              char b;
              return ::recv(fd.get(), &b, 1, 0) < 0 ? errno : 0;
            }).get();
  EXPECT_EQ(err, ECONNRESET) << std::strerror(err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // curl sees the reset while connecting (7) or while reading (56), depending on when it looks.
  t0 = std::chrono::steady_clock::now();
  auto [rc, out] = run_capture(
      {"ip", "netns", "exec", t.netns(), "curl", "-s", "--max-time", "10", "http://" + t.addr().stack_v4 + ":4321/"});
  EXPECT_TRUE(rc == 7 || rc == 56) << rc;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A tunnel stop in the middle of transfers: both ends see a reset, neither sees a clean end.
TEST(EngineTun, StopMidTransferResetsBothEnds) {
  SKIP_UNLESS_ROOT();
  EngineTun t;
  ASSERT_EQ(t.error(), "");
  std::atomic<bool> sending{true};
  auto up = in_netns(t.netns(), [&] {
    int e = 0;
    Fd fd = connect_to(t.addr().stack_v4, 9, &e);
    if (e) return e;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::uint64_t off = 0;; off += buf.size()) {
      fill_pattern(buf.data(), buf.size(), off);
      if (!send_all(fd.get(), buf.data(), buf.size())) return errno;
    }
  });
  auto down = in_netns(t.netns(), [&] { return from_source(t.addr().stack_v4, 19, 1ull << 40); });
  while (t.servers().accepted() < 2) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  auto r = t.host().stop();
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(up.get(), ECONNRESET);
  EXPECT_EQ(down.get().error, ECONNRESET);
  for (int i = 0; i < 200; ++i) {
    auto e = t.servers().endings();
    if (e.size() == 2 && !e[0].empty() && !e[1].empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(t.servers().endings(), (std::vector<std::string>{"reset", "reset"}));
}

TEST(EngineTun, ManyParallelConnections) {
  SKIP_UNLESS_ROOT();
  EngineTun t;
  ASSERT_EQ(t.error(), "");
  constexpr int kConns = 200;
  std::vector<std::future<Transfer>> runs;
  for (int i = 0; i < kConns; ++i) {
    runs.push_back(
        in_netns(t.netns(), [&, i] { return from_source(i % 2 ? t.addr().stack_v6 : t.addr().stack_v4, 19, 100000); }));
  }
  int ok = 0;
  for (auto& r : runs) {
    Transfer x = r.get();
    ok += x.error == 0 && x.bytes == 100000 && x.mismatches == 0;
  }
  EXPECT_EQ(ok, kConns);
}

}  // namespace
}  // namespace qv::tun
