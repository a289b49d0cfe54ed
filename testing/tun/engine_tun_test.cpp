// The packet engine against the Linux kernel: the kernel in a network namespace is the guest behind a
// TUN device; the engine carries its connections to servers on 127.0.0.1 in the root namespace, either
// through the SOCKS5 stand-in or through our local relay, which reaches the phone simulator's SOCKS5
// server over its usbmuxd. Needs root (CI runs as root); skips itself otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qv-base/log.h"
#include "qv-netstack/stack.h"
#include "qv-phone/forwarder.h"
#include "testing/support/phonesim.h"
#include "testing/tun/engine_host.h"
#include "testing/tun/kernel_client.h"
#include "testing/tun/loopback_servers.h"
#include "testing/tun/socks_standin.h"

namespace qv::tun {
namespace {

using namespace std::chrono_literals;
using namespace qv::tun::test;

// What stands behind the engine's SOCKS5 endpoint.
enum class FarSide { kStandin, kRelay };

// The guest's address for UDP; like the stack's own addresses it ends at 127.0.0.1 on the far side.
constexpr const char* kDnsServer = "198.19.0.53";

// A namespace whose TUN is served by the engine; the far side and the servers run in this process (the
// phone simulator in a child). Whatever address the guest names, port P ends at 127.0.0.1 port P.
class EngineTun {
 public:
  explicit EngineTun(FarSide far = FarSide::kStandin, int mtu = 1500, netstack::EngineConfig config = {},
                     forwarder::Options relay = {})
      : servers_(rt_.executor()) {
    auto socks = far == FarSide::kStandin ? start_standin() : start_relay(relay);
    if (!socks) {
      error_ = socks.error();
      return;
    }
    auto tun = create_netns_tun("qve", mtu, addr_);
    if (!tun) {
      error_ = tun.error();
      return;
    }
    ns_.emplace(std::move(tun->ns));
    config.socks_proxy = *socks;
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
  // The stand-in, when it is the far side.
  SocksStandin* standin() { return standin_.get(); }
  // CONNECTs and UDP associations the far side has served.
  std::uint64_t connects() {
    if (standin_) return standin_->stats().connects;
    const auto* v = socks_state("connects");
    return v && v->as_array() ? v->as_array()->size() : 0;
  }
  std::uint64_t associations() {
    if (standin_) return standin_->stats().associations;
    const auto* v = socks_state("associations");
    return v ? static_cast<std::uint64_t>(v->as_i64().value_or(0)) : 0;
  }

 private:
  qv::expected<Endpoint, std::string> start_standin() {
    StandinConfig sc;
    sc.map = [](const Endpoint& t) -> std::optional<Endpoint> {
      return Endpoint(asio::ip::address_v4::loopback(), t.port());
    };
    auto standin = SocksStandin::start(rt_.executor(), sc);
    if (!standin) return qv::unexpected(standin.error());
    standin_ = std::move(*standin);
    return standin_->endpoint();
  }

  qv::expected<Endpoint, std::string> start_relay(const forwarder::Options& options) {
    // The phone reaches 127.0.0.1 only; the guest's destinations stand for it.
    const std::string scenario = R"({"phones":[{"serial":"S1","device_id":1,"pair_record":false,"services":["socks"],)"
                                 R"("socks":{"hosts":{")" +
                                 addr_.stack_v4 + R"(":"127.0.0.1",")" + addr_.stack_v6 + R"(":"127.0.0.1",")" +
                                 kDnsServer + R"(":"127.0.0.1"}}}]})";
    auto sim = qv::testing::PhoneSim::start(scenario);
    if (!sim) return qv::unexpected(sim.error());
    sim_ = std::move(*sim);
    phone::PhoneTarget target("S1", 1, mux::Endpoint(asio::ip::address_v4::loopback(), sim_->usbmuxd_port()));
    rt_.block_on([&]() -> async::awaitable<void> {
      auto handle = co_await forwarder::start(target, options);
      if (handle) relay_.emplace(std::move(*handle));
    }());
    if (!relay_) return qv::unexpected(std::string("the relay did not start"));
    return Endpoint(asio::ip::address_v4::loopback(), relay_->port());
  }

  // A field of the phone's SOCKS state; none before the phone has served anything (its state is null then).
  const json::Value* socks_state(std::string_view field) {
    auto reply = sim_->control(R"({"cmd":"state","serial":"S1","service":"socks"})");
    if (!reply) return nullptr;
    last_state_ = std::move(*reply);
    const auto* state = last_state_.find("state");
    return state ? state->find(field) : nullptr;
  }

  async::Runtime rt_;
  LoopbackServers servers_;
  std::unique_ptr<SocksStandin> standin_;
  std::unique_ptr<qv::testing::PhoneSim> sim_;
  std::optional<forwarder::ForwarderHandle> relay_;
  std::string error_;
  TunAddressing addr_;
  std::optional<Netns> ns_;
  std::unique_ptr<EngineHost> host_;
  json::Value last_state_;
};

void PrintTo(FarSide f, std::ostream* os) { *os << (f == FarSide::kStandin ? "stand-in" : "relay and phone"); }

class EngineThroughKernel : public ::testing::TestWithParam<FarSide> {};

// A port on 127.0.0.1 that refuses connections while the object lives (bound, never listening).
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    socklen_t len;
    auto ss = make_sockaddr("127.0.0.1", 0, len);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// What a guest program saw of an upload to the refusing server.
struct Refused {
  std::string reply;  // what came back before the end
  bool end = false;   // the server's end (FIN) arrived
  int error = 0;      // how the upload ended; ETIMEDOUT when it hung for 10 s
  // Linux reports a reset that comes after the peer's FIN (in CLOSE-WAIT) as EPIPE, before it as ECONNRESET;
  // nothing else ends a send on a socket whose own side is still open.
  bool reset() const { return error == ECONNRESET || error == EPIPE; }
  std::chrono::steady_clock::duration after_end{};  // from the server's end to the upload's
};

// Sends for as long as the connection takes data, reading what comes back, until it fails.
Refused upload_until_refused(const std::string& ip, std::uint16_t port) {
  Refused r;
  Fd fd = connect_to(ip, port, &r.error);
  if (r.error) return r;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  std::vector<std::uint8_t> buf(64 * 1024);
  fill_pattern(buf.data(), buf.size(), 0);
  auto ended = std::chrono::steady_clock::now();
  const auto give_up = ended + 10s;
  while (!r.error) {
    if (std::chrono::steady_clock::now() >= give_up) {
      r.error = ETIMEDOUT;
      break;
    }
    pollfd p{fd.get(), static_cast<short>(POLLOUT | (r.end ? 0 : POLLIN)), 0};
    ::poll(&p, 1, 100);
    if (p.revents & POLLIN) {
      char in[256];
      ssize_t k = ::recv(fd.get(), in, sizeof in, 0);
      if (k > 0) r.reply.append(in, static_cast<std::size_t>(k));
      if (k == 0) r.end = true, ended = std::chrono::steady_clock::now();
      if (k < 0 && errno != EAGAIN) r.error = errno;
    } else if (p.revents & POLLOUT) {
      if (::send(fd.get(), buf.data(), buf.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) r.error = errno;
    } else if (p.revents & (POLLERR | POLLHUP)) {
      socklen_t len = sizeof r.error;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &r.error, &len);
      if (!r.error) r.error = EPIPE;
    }
  }
  // The reply, the end and the reset may all have come in between the poll and a send that then failed:
  // the reply is still queued, and the kind of reset tells whether the end came first.
  if (r.reset()) {
    char in[256];
    for (ssize_t k; (k = ::recv(fd.get(), in, sizeof in, MSG_DONTWAIT)) > 0;)
      r.reply.append(in, static_cast<std::size_t>(k));
    if (r.error == EPIPE && !r.end) r.end = true, ended = std::chrono::steady_clock::now();
  }
  r.after_end = std::chrono::steady_clock::now() - ended;
  return r;
}

void expect_refused_with_reset(const Refused& r) {
  EXPECT_EQ(r.reply, LoopbackServers::kRefusal);
  EXPECT_TRUE(r.end);
  EXPECT_TRUE(r.reset()) << std::strerror(r.error);
  // The reset follows the far end's own within milliseconds; the bound only keeps a loaded machine in.
  EXPECT_LT(r.after_end, 3s);
}

TEST_P(EngineThroughKernel, CurlFetchesAPage) {
  SKIP_UNLESS_ROOT();
  EngineTun t(GetParam());
  ASSERT_EQ(t.error(), "");
  const std::string port = std::to_string(t.servers().http_port());
  for (const std::string& url :
       {"http://" + t.addr().stack_v4 + ":" + port + "/", "http://[" + t.addr().stack_v6 + "]:" + port + "/"}) {
    auto [rc, out] = run_capture({"ip", "netns", "exec", t.netns(), "curl", "-s", "--max-time", "10", url});
    EXPECT_EQ(rc, 0) << url;
    EXPECT_EQ(out, LoopbackServers::kPage) << url;
  }
  EXPECT_EQ(t.connects(), 2u);
}

TEST_P(EngineThroughKernel, DigGetsAnAnswerOverUdp) {
  SKIP_UNLESS_ROOT();
  EngineTun t(GetParam());
  ASSERT_EQ(t.error(), "");
  auto [rc, out] =
      run_capture({"ip", "netns", "exec", t.netns(), "dig", "+short", "+tries=1", "+time=5", "-p",
                   std::to_string(t.servers().dns_port()), std::string("@") + kDnsServer, "far-end.test", "A"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "192.0.2.1\n");
  EXPECT_EQ(t.associations(), 1u);
}

TEST_P(EngineThroughKernel, HundredMegabytesEachWayArriveByteExact) {
  SKIP_UNLESS_ROOT();
  EngineTun t(GetParam());
  ASSERT_EQ(t.error(), "");
  std::uint64_t n = bulk_bytes();
  auto up = in_netns(t.netns(), [&] { return to_sink(t.addr().stack_v4, t.servers().sink_port(), n); });
  auto down = in_netns(t.netns(), [&] { return from_source(t.addr().stack_v6, t.servers().source_port(), n); });
  Transfer u = up.get(), d = down.get();
  EXPECT_EQ(u.error, 0) << std::strerror(u.error);
  EXPECT_EQ(u.bytes, n);
  EXPECT_EQ(u.mismatches, 0u);
  EXPECT_EQ(d.error, 0) << std::strerror(d.error);
  EXPECT_EQ(d.bytes, n);
  EXPECT_EQ(d.mismatches, 0u);
  if (t.standin()) {
    EXPECT_EQ(t.standin()->stats().resets, 0u);
  }
}

// The far side refuses the CONNECT; the guest must get a reset at once, not wait for a time-out.
TEST_P(EngineThroughKernel, RefusedTargetResetsTheClientQuickly) {
  SKIP_UNLESS_ROOT();
  EngineTun t(GetParam());
  ASSERT_EQ(t.error(), "");
  ClosedPort closed;
  auto t0 = std::chrono::steady_clock::now();
  int err = in_netns(t.netns(), [&] {
              int e = 0;
              Fd fd = connect_to(t.addr().stack_v4, closed.port(), &e);  // the engine accepts first
              if (e) return e;
              char b;
              return ::recv(fd.get(), &b, 1, 0) < 0 ? errno : 0;
            }).get();
  EXPECT_EQ(err, ECONNRESET) << std::strerror(err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // curl sees the reset while connecting (7) or while reading (56), depending on when it looks.
  t0 = std::chrono::steady_clock::now();
  auto [rc, out] = run_capture({"ip", "netns", "exec", t.netns(), "curl", "-s", "--max-time", "10",
                                "http://" + t.addr().stack_v4 + ":" + std::to_string(closed.port()) + "/"});
  EXPECT_TRUE(rc == 7 || rc == 56) << rc;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A tunnel stop in the middle of transfers: both ends see a reset, neither sees a clean end.
TEST_P(EngineThroughKernel, StopMidTransferResetsBothEnds) {
  SKIP_UNLESS_ROOT();
  EngineTun t(GetParam());
  ASSERT_EQ(t.error(), "");
  auto up = in_netns(t.netns(), [&] {
    int e = 0;
    Fd fd = connect_to(t.addr().stack_v4, t.servers().sink_port(), &e);
    if (e) return e;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::uint64_t off = 0;; off += buf.size()) {
      fill_pattern(buf.data(), buf.size(), off);
      if (!send_all(fd.get(), buf.data(), buf.size())) return errno;
    }
  });
  auto down =
      in_netns(t.netns(), [&] { return from_source(t.addr().stack_v4, t.servers().source_port(), 1ull << 40); });
  while (t.servers().accepted() < 2) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  auto r = t.host().stop();
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(up.get(), ECONNRESET);
  EXPECT_EQ(down.get().error, ECONNRESET);
  for (int i = 0; i < 500; ++i) {
    auto e = t.servers().endings();
    if (e.size() == 2 && !e[0].empty() && !e[1].empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(t.servers().endings(), (std::vector<std::string>{"reset", "reset"}));
}

TEST_P(EngineThroughKernel, ManyParallelConnections) {
  SKIP_UNLESS_ROOT();
  EngineTun t(GetParam());
  ASSERT_EQ(t.error(), "");
  constexpr int kConns = 200;
  std::vector<std::future<Transfer>> runs;
  for (int i = 0; i < kConns; ++i) {
    runs.push_back(in_netns(t.netns(), [&, i] {
      return from_source(i % 2 ? t.addr().stack_v6 : t.addr().stack_v4, t.servers().source_port(), 100000);
    }));
  }
  int ok = 0;
  for (auto& r : runs) {
    Transfer x = r.get();
    ok += x.error == 0 && x.bytes == 100000 && x.mismatches == 0;
  }
  EXPECT_EQ(ok, kConns);
}

// Each UDP flow holds one of the relay's client slots while it lives (30 s idle); a burst of flows
// (resolvers, QUIC, peer-to-peer) must leave room for TCP.
TEST_P(EngineThroughKernel, ManyUdpFlowsLeaveRoomForTcp) {
  SKIP_UNLESS_ROOT();
  EngineTun t(GetParam());
  ASSERT_EQ(t.error(), "");
  constexpr int kFlows = 300;
  int err = in_netns(t.netns(), [&] {
              Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
              for (int i = 0; i < kFlows; ++i) {
                socklen_t len;
                auto to = make_sockaddr(kDnsServer, static_cast<std::uint16_t>(30000 + i), len);
                if (::sendto(fd.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len) != 1) return errno;
              }
              return 0;
            }).get();
  ASSERT_EQ(err, 0) << std::strerror(err);
  // Let the associations settle: before, this is where every relay slot was taken.
  std::uint64_t seen = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = t.associations();
    if (now >= 128 && now == seen) break;
    seen = now;
  }
  const std::string url = "http://" + t.addr().stack_v4 + ":" + std::to_string(t.servers().http_port()) + "/";
  auto [rc, out] = run_capture({"ip", "netns", "exec", t.netns(), "curl", "-s", "--max-time", "10", url});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, LoopbackServers::kPage);
}

// A far server refuses an upload after answering and ending its side: the guest, still sending, must be
// reset rather than left behind a shut window.
TEST_P(EngineThroughKernel, UploadRefusedByTheFarEndEndsInAReset) {
  SKIP_UNLESS_ROOT();
  EngineTun t(GetParam());
  ASSERT_EQ(t.error(), "");
  auto r = in_netns(t.netns(), [&] { return upload_until_refused(t.addr().stack_v4, t.servers().refuse_port()); });
  expect_refused_with_reset(r.get());
}

// Guests upload to a far end that accepts and then neither reads nor sends until everything on the way is
// full, and then reset. The engine resets their SOCKS5 streams at once; the relay, whose writes towards
// the phone are stuck, has to notice those resets itself to give back its slots and phone connections.
// Every slot is taken by such an upload, so a new connection works only once the relay has.
TEST(EngineThroughKernelStall, StalledUploadsThatResetGiveBackTheRelaysSlots) {
  SKIP_UNLESS_ROOT();
  constexpr std::size_t kGuests = 4;
  forwarder::Options relay;
  relay.client_slots = kGuests;
  EngineTun t(FarSide::kRelay, 1500, {}, relay);
  ASSERT_EQ(t.error(), "");
  const std::string ip = t.addr().stack_v4;
  const std::uint16_t port = t.servers().hang_port();
  auto stalled = in_netns(t.netns(), [&] {
                   std::vector<Fd> guests;
                   for (std::size_t i = 0; i < kGuests; ++i) {
                     int e = 0;
                     guests.push_back(connect_to(ip, port, &e));
                     if (e) return std::vector<Fd>{};
                     ::fcntl(guests.back().get(), F_SETFL, ::fcntl(guests.back().get(), F_GETFL) | O_NONBLOCK);
                   }
                   // Send on all until none has taken anything for 500 ms.
                   std::vector<std::uint8_t> buf(64 * 1024);
                   auto moved = std::chrono::steady_clock::now();
                   const auto give_up = moved + 20s;
                   while (std::chrono::steady_clock::now() - moved < 500ms) {
                     if (std::chrono::steady_clock::now() >= give_up) return std::vector<Fd>{};
                     for (auto& g : guests)
                       if (::send(g.get(), buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
                         moved = std::chrono::steady_clock::now();
                     std::this_thread::sleep_for(5ms);
                   }
                   return guests;
                 }).get();
  ASSERT_EQ(stalled.size(), kGuests);
  EXPECT_EQ(t.connects(), kGuests);
  for (auto& g : stalled) {
    const linger reset{1, 0};
    ::setsockopt(g.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  stalled.clear();
  // The relay looks for the resets within a second or so; a few tries, half a second apart, cover that.
  const std::string url = "http://" + ip + ":" + std::to_string(t.servers().http_port()) + "/";
  std::string page;
  for (int attempt = 0; attempt < 10 && page != LoopbackServers::kPage; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(500ms);
    page = run_capture({"ip", "netns", "exec", t.netns(), "curl", "-s", "--max-time", "5", url}).second;
  }
  EXPECT_EQ(page, LoopbackServers::kPage);
}

// Hundreds of guest connections at once hold several descriptors each on this side.
void raise_fd_limit() {
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = std::max<rlim_t>(fds.rlim_cur, std::min<rlim_t>(fds.rlim_max, 8192));
  ::setrlimit(RLIMIT_NOFILE, &fds);
}

// Many refused uploads leave nothing behind: afterwards the engine takes as many connections at once as
// its table holds, so not one of them kept its place.
TEST(EngineThroughKernelRefused, ManyRefusedUploadsLeaveTheTableEmpty) {
  SKIP_UNLESS_ROOT();
  raise_fd_limit();
  EngineTun t;
  ASSERT_EQ(t.error(), "");
  // 600 uploads, more than the table holds, one after the other in each of six lanes.
  constexpr int kLanes = 6, kEach = 100;
  std::vector<std::future<int>> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.push_back(in_netns(t.netns(), [&] {
      int resets = 0;
      for (int i = 0; i < kEach; ++i) {
        Refused r = upload_until_refused(t.addr().stack_v4, t.servers().refuse_port());
        if (!r.reset() || r.reply != LoopbackServers::kRefusal) {
          ADD_FAILURE() << "upload " << i << ": " << std::strerror(r.error) << ", reply " << r.reply;
          break;
        }
        ++resets;
      }
      return resets;
    }));
  }
  int resets = 0;
  for (auto& l : lanes) resets += l.get();
  EXPECT_EQ(resets, kLanes * kEach);
  // A full table's worth of new connections at once, the last of them curl's: each is accepted.
  auto held = in_netns(t.netns(), [&] {
                std::vector<Fd> open;
                for (std::size_t i = 0; i + 1 < stack::kMaxTcpSessions; ++i) {
                  int e = 0;
                  open.push_back(connect_to(t.addr().stack_v4, t.servers().sink_port(), &e));
                }
                return open;
              }).get();
  EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const Fd& f) { return f.get() < 0; }), 0);
  const std::string url = "http://" + t.addr().stack_v4 + ":" + std::to_string(t.servers().http_port()) + "/";
  auto [rc, out] = run_capture({"ip", "netns", "exec", t.netns(), "curl", "-s", "--max-time", "10", url});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, LoopbackServers::kPage);
}

// A tunnel stop while many guests hold their windows shut (each sends to the echo server and never reads):
// every guest connection takes the engine's reset, none stays open behind it. A guest that shut its window
// takes a reset only at the very sequence number it expects next, which may lie below what the engine sent
// it: under this load Linux guests take less than they offered room for.
TEST(EngineThroughKernelStop, GuestsWithShutWindowsAllTakeTheReset) {
  SKIP_UNLESS_ROOT();
  raise_fd_limit();
  EngineTun t;
  ASSERT_EQ(t.error(), "");
  constexpr int kGuests = 100;
  auto guests = in_netns(t.netns(), [&] {
                  std::vector<Fd> v;
                  for (int i = 0; i < kGuests; ++i) {
                    int e = 0;
                    v.push_back(connect_to(t.addr().stack_v4, t.servers().echo_port(), &e));
                    if (e) break;
                    ::fcntl(v.back().get(), F_SETFL, ::fcntl(v.back().get(), F_GETFL) | O_NONBLOCK);
                  }
                  return v;
                }).get();
  ASSERT_EQ(guests.size(), std::size_t{kGuests});
  // Send on all until every guest's unread echo has stopped growing for 300 ms: its window is shut.
  std::vector<std::uint8_t> buf(64 * 1024);
  std::vector<int> unread(guests.size(), -1);
  auto grew = std::chrono::steady_clock::now();
  const auto give_up = grew + 20s;
  while (std::chrono::steady_clock::now() - grew < 300ms && std::chrono::steady_clock::now() < give_up) {
    for (std::size_t i = 0; i < guests.size(); ++i) {
      ::send(guests[i].get(), buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      int n = 0;
      ::ioctl(guests[i].get(), FIONREAD, &n);
      if (n != unread[i]) unread[i] = n, grew = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_LT(std::chrono::steady_clock::now(), give_up);
  auto r = t.host().stop();
  EXPECT_TRUE(r.has_value());
  auto open = [&] {
    return std::count_if(guests.begin(), guests.end(), [](const Fd& g) {
      tcp_info info{};
      socklen_t len = sizeof info;
      ::getsockopt(g.get(), IPPROTO_TCP, TCP_INFO, &info, &len);
      return info.tcpi_state != TCP_CLOSE;
    });
  };
  for (int i = 0; i < 100 && open() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open(), 0) << "guest connections left open by the stop";
}

INSTANTIATE_TEST_SUITE_P(FarSides, EngineThroughKernel, ::testing::Values(FarSide::kStandin, FarSide::kRelay),
                         [](const auto& info) {
                           return info.param == FarSide::kStandin ? "Standin" : "RelayAndPhone";
                         });

}  // namespace
}  // namespace qv::tun
