// The Linux test backend in a network namespace of the test's own: the device, its addresses, routes and
// resolver configuration come and go as the Windows backend's do, nothing is changed outside a named
// namespace, and a started tunnel carries curl through our local relay and the phone simulator's SOCKS5
// server to a server on the namespace's loopback. Needs root; skips itself otherwise.
#include "testing/linux-backend/linux_backend.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qv-phone/forwarder.h"
#include "testing/support/phonesim.h"
#include "testing/tun/kernel_client.h"
#include "testing/tun/loopback_servers.h"
#include "testing/tun/netns.h"

namespace qv::linux_backend {
namespace {

using controller::DnsServers;
using controller::TunnelBackend;
using controller::TunnelConfig;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A namespace of this test's own, entered by the test's thread; a scratch folder for its resolver
// configuration.
class InNetns {
 public:
  InNetns() {
    static std::atomic<int> n{0};
    auto ns = tun::Netns::create("qvlb-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    if (!ns) return;
    ns_.emplace(std::move(*ns));
    guard_.emplace(ns_->name());
    etc_ = std::filesystem::temp_directory_path() / ("qvlb-etc-" + ns_->name());
    std::filesystem::create_directories(etc_);
  }
  ~InNetns() {
    guard_.reset();
    std::error_code ec;
    if (!etc_.empty()) std::filesystem::remove_all(etc_, ec);
  }
  bool ok() const { return guard_ && guard_->ok(); }
  const std::string& name() const { return ns_->name(); }
  Options options() const { return Options{kDevice, 1500, etc_}; }
  std::filesystem::path resolv_conf() const { return etc_ / ns_->name() / "resolv.conf"; }
  // `ip args...` in the namespace: its standard output.
  static std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return tun::run_capture(args).second;
  }

 private:
  std::optional<tun::Netns> ns_;
  std::optional<tun::NetnsGuard> guard_;
  std::filesystem::path etc_;
};

#define NEEDS_NETNS(env)                                                    \
  if (!tun::test::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun"; \
  ASSERT_TRUE((env).ok()) << "can't enter a new network namespace"

// Whether the calling thread's namespace has the device (iproute2 runs in that namespace; /sys would
// show the namespace it was mounted in).
bool device_present() { return tun::run_command({"ip", "link", "show", "dev", kDevice}) == 0; }

DnsServers phone_dns() { return DnsServers{DnsServers::Phone{{asio::ip::make_address(kIpv4Address), 53}}}; }

DnsServers public_dns() {
  DnsServers::Public p;
  for (const char* a : {"2606:4700:4700::1111", "2001:4860:4860::8888", "1.1.1.1", "8.8.8.8"})
    p.servers.push_back(asio::ip::make_address(a));
  return DnsServers{p};
}

TEST(LinuxBackend, ResolvConfTextNamesTheServers) {
  EXPECT_EQ(resolv_conf_text(phone_dns(), true),
            "# the Quorvanta tunnel's DNS servers (Linux test backend)\n"
            "nameserver 198.18.0.1\n");
  EXPECT_EQ(resolv_conf_text(public_dns(), false),
            "# the Quorvanta tunnel's DNS servers (Linux test backend)\nnameserver 1.1.1.1\nnameserver 8.8.8.8\n");
  EXPECT_NE(resolv_conf_text(public_dns(), true).find("nameserver 2606:4700:4700::1111\n"), std::string::npos);
}

// create gives the device its addresses; start adds the half-default routes and the resolver
// configuration; stop removes all of it and puts back the namespace's own resolv.conf (or none).
TEST(LinuxBackend, SetsUpAndRemovesDeviceRoutesAndResolver) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // the namespace's resolv.conf before start
    DnsServers dns;
    const char* expect;
  };
  const Case cases[] = {
      {"phone, no file before", std::nullopt, phone_dns(), "nameserver 198.18.0.1\n"},
      {"public, file before", "nameserver 10.9.8.7\n", public_dns(), "nameserver 8.8.8.8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InNetns env;
    NEEDS_NETNS(env);
    ASSERT_EQ(current_netns_name(), env.name());
    if (c.existing) {
      std::filesystem::create_directories(env.resolv_conf().parent_path());
      std::ofstream(env.resolv_conf()) << *c.existing;
    }
    LinuxBackendFactory factory(env.options());
    EXPECT_TRUE(factory.resolver_on_adapter());
    auto backend = factory.create(TunnelConfig{c.dns, 1080, false, true});
    ASSERT_TRUE(backend) << backend.error();
    const std::string addrs = env.ip({"-o", "addr", "show", "dev", kDevice});
    EXPECT_NE(addrs.find("198.18.0.1/32"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("fd5e:2b17:9c40::1/128"), std::string::npos) << addrs;
    EXPECT_EQ(env.ip({"-4", "route", "show", "dev", kDevice}), "");

    ASSERT_TRUE((*backend)->start(c.dns));
    const std::string v4 = env.ip({"-4", "route", "show", "dev", kDevice});
    EXPECT_NE(v4.find("0.0.0.0/1"), std::string::npos) << v4;
    EXPECT_NE(v4.find("128.0.0.0/1"), std::string::npos) << v4;
    const std::string v6 = env.ip({"-6", "route", "show", "dev", kDevice});
    EXPECT_NE(v6.find("::/1"), std::string::npos) << v6;
    EXPECT_NE(v6.find("8000::/1"), std::string::npos) << v6;
    EXPECT_NE(slurp(env.resolv_conf()).find(c.expect), std::string::npos) << slurp(env.resolv_conf());
    EXPECT_TRUE((*backend)->dns_managed());
    EXPECT_FALSE((*backend)->exited());
    EXPECT_EQ((*backend)->strict_dns_status(),
              ipc::StrictDnsState(ipc::StrictDnsState::Off{std::string(kStrictUnavailable)}));
    EXPECT_EQ((*backend)->set_strict_dns(false), ipc::StrictDnsState(ipc::StrictDnsState::Disabled{}));
    EXPECT_TRUE((*backend)->take_notices().empty());
    auto again = (*backend)->start(c.dns);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "the tunnel is already finished");

    EXPECT_TRUE(TunnelBackend::stop(std::move(*backend)));
    EXPECT_FALSE(device_present());
    EXPECT_EQ(env.ip({"-4", "route", "show"}), "");
    EXPECT_EQ(env.ip({"-6", "route", "show", "::/1"}), "");
    if (c.existing) {
      EXPECT_EQ(slurp(env.resolv_conf()), *c.existing);
    } else {
      EXPECT_FALSE(std::filesystem::exists(env.resolv_conf().parent_path()));
    }
  }
}

TEST(LinuxBackend, DroppedWithoutStopCleansUp) {
  InNetns env;
  NEEDS_NETNS(env);
  LinuxBackendFactory factory(env.options());
  {
    auto backend = factory.create(TunnelConfig{phone_dns(), 1080, false, false});
    ASSERT_TRUE(backend) << backend.error();
    ASSERT_TRUE((*backend)->start(phone_dns()));
    EXPECT_EQ((*backend)->strict_dns_status(), ipc::StrictDnsState(ipc::StrictDnsState::Disabled{}));
    auto second = factory.create(TunnelConfig{phone_dns(), 1080, false, false});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "quorvanta0 already exists; is another Quorvanta running?");
  }
  EXPECT_FALSE(device_present());
  EXPECT_EQ(env.ip({"-4", "route", "show"}), "");
  EXPECT_FALSE(std::filesystem::exists(env.resolv_conf()));
}

// A namespace without a name (not made by `ip netns`), like the machine's own, is never changed.
TEST(LinuxBackend, RefusesAnUnnamedNamespace) {
  if (!tun::test::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
  std::optional<qv::expected<std::unique_ptr<TunnelBackend>, std::string>> result;
  bool device = true;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    LinuxBackendFactory factory;
    result.emplace(factory.create(TunnelConfig{phone_dns(), 1080, false, false}));
    device = device_present();
  });
  t.join();
  ASSERT_TRUE(result) << "can't make an unnamed namespace";
  ASSERT_FALSE(*result);
  EXPECT_NE(result->error().find("not in a named network namespace"), std::string::npos) << result->error();
  EXPECT_FALSE(device);
}

// A started tunnel carries the namespace's traffic: curl to the phone's stand-in address for a mapped
// name goes through the device, the engine, our relay and the simulator's SOCKS5 server to an HTTP
// server on the namespace's loopback.
TEST(LinuxBackend, CarriesCurlThroughTheRelayAndThePhone) {
  InNetns env;
  NEEDS_NETNS(env);
  async::Runtime rt;  // its threads live in the namespace, like everything below
  tun::LoopbackServers servers(rt.executor());
  auto sim = qv::testing::PhoneSim::start(R"({"phones":[{"serial":"S1","device_id":1,"pair_record":false,)"
                                          R"("services":["socks"],"hosts":{"www.example.test":"127.0.0.1"}}]})");
  if (!sim) GTEST_SKIP() << sim.error();
  phone::PhoneTarget target("S1", 1, mux::Endpoint(asio::ip::address_v4::loopback(), (*sim)->usbmuxd_port()));
  std::optional<forwarder::ForwarderHandle> relay;
  rt.block_on([&]() -> async::awaitable<void> {
    auto handle = co_await forwarder::start(target);
    if (handle) relay.emplace(std::move(*handle));
  }());
  ASSERT_TRUE(relay);

  LinuxBackendFactory factory(env.options());
  auto backend = factory.create(TunnelConfig{phone_dns(), relay->port(), false, false});
  ASSERT_TRUE(backend) << backend.error();
  ASSERT_TRUE((*backend)->start(phone_dns()));
  // 198.51.100.1 is the simulator's stand-in address for its only mapped name.
  const std::string url = "http://198.51.100.1:" + std::to_string(servers.http_port()) + "/";
  auto [rc, out] = tun::run_capture({"curl", "-s", "--max-time", "10", url});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, tun::LoopbackServers::kPage);
  EXPECT_FALSE((*backend)->exited());
  EXPECT_TRUE(TunnelBackend::stop(std::move(*backend)));
  auto state = (*sim)->control(R"({"cmd":"state","serial":"S1","service":"socks"})");
  ASSERT_TRUE(state) << state.error();
  const auto* connects = state->find("state")->find("connects")->as_array();
  ASSERT_TRUE(connects && !connects->empty());
}

}  // namespace
}  // namespace qv::linux_backend
