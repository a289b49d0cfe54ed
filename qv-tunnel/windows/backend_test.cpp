#include "qv-tunnel/windows/backend.h"

#include <gtest/gtest.h>

#include <chrono>

#include "qv-base/log.h"
#include "qv-tunnel/windows/ipconfig.h"
#include "testing/tunnel-fakes/fake_os.h"
#include "testing/wintun-standin/standin_control.h"

namespace qv::backend {
namespace {

using namespace std::chrono_literals;
using controller::DnsServers;
using controller::TunnelBackend;

const DnsServers kPublic{
    DnsServers::Public{{asio::ip::make_address("1.1.1.1"), asio::ip::make_address("2606:4700:4700::1111"),
                        asio::ip::make_address("8.8.8.8")}}};
// The resolver sits on the adapter's own IPv4 address, port 53.
const DnsServers kPhone{DnsServers::Phone{asio::ip::tcp::endpoint(asio::ip::make_address("198.18.0.1"), 53)}};

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    f.reset();
    f.default_guid = ipconfig::kAdapterGuid;
  }
  void TearDown() override { f.reset(); }

 public:
  std::unique_ptr<TunnelBackend> create(bool strict = false,
                                        wintun::ThreadStarter starter = wintun::start_named_thread) {
    // The factory is built once per test and reused, so a second create in the same test meets the
    // adapter the first one made.
    if (!factory) factory.emplace(fake::api(), std::move(starter));
    // The strict flag becomes the backend's wanted strict DNS; the rest of the config is the same
    // for every test.
    controller::TunnelConfig config{kPublic, 1080, false, strict};
    auto b = factory->create(config);
    EXPECT_TRUE(b) << b.error();
    ctl = standin::controls();
    return b ? std::move(*b) : nullptr;
  }
  // Nothing of the tunnel is left: no routes, addresses or DNS servers, the adapter closed.
  void expect_all_gone() {
    EXPECT_TRUE(f.routes().empty());
    EXPECT_TRUE(f.addresses().empty());
    EXPECT_EQ(f.dns(false), "");
    EXPECT_EQ(f.dns(true), "");
    EXPECT_FALSE(f.engine_open());
    EXPECT_EQ(ctl.live("sessions"), 0);
    EXPECT_EQ(ctl.live("adapters"), 0);
  }

  // A reference to the process-wide fake, which SetUp and TearDown reset so that no injected
  // failure or leftover state reaches the next test.
  fake::FakeOs& f = fake::os();
  std::optional<WindowsBackendFactory> factory;
  standin::Controls ctl;
};

TEST_F(Backend, StartsAndStopsTheWholeTunnel) {
  auto b = create();
  ASSERT_TRUE(b);
  EXPECT_EQ(f.addresses(), (std::vector<std::string>{"198.18.0.1/32", "fd5e:2b17:9c40::1/128"}));
  EXPECT_EQ(b->strict_dns_status(), ipc::StrictDnsState(ipc::StrictDnsState::Disabled{}));
  ASSERT_TRUE(b->start(kPublic));
  EXPECT_EQ(f.routes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  EXPECT_EQ(f.dns(false), "1.1.1.1,8.8.8.8");
  EXPECT_EQ(f.dns(true), "2606:4700:4700::1111");
  EXPECT_TRUE(b->dns_managed());
  EXPECT_FALSE(b->exited());
  EXPECT_TRUE(b->take_notices().empty());
  EXPECT_EQ(ctl.live("sessions"), 1);

  // A backend takes only one start, even while it is still running.
  auto again = b->start(kPublic);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the tunnel is already finished");

  log::Capture capture(log::LevelFilter::Warn);
  ASSERT_TRUE(TunnelBackend::stop(std::move(b)));
  expect_all_gone();
  EXPECT_TRUE(capture.records().empty());  // destroyed after stop: no second clean-up
}

TEST_F(Backend, FailedIpv6SetUpRunsIpv4Only) {
  log::Capture capture;
  // Queued results: the first call, for IPv4, succeeds and the second, for IPv6, fails, so the
  // adapter comes up IPv4 only and start adds neither IPv6 routes nor IPv6 servers.
  f.fail("CreateUnicastIpAddressEntry", 0);
  f.fail("CreateUnicastIpAddressEntry", ERROR_NOT_SUPPORTED);
  auto b = create();
  ASSERT_TRUE(b);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "IPv6 not set up on quorvanta0: "));
  ASSERT_TRUE(b->start(kPublic));
  EXPECT_EQ(f.routes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(f.dns(false), "1.1.1.1,8.8.8.8");
  EXPECT_EQ(f.dns(true), "");
  ASSERT_TRUE(TunnelBackend::stop(std::move(b)));
}

TEST_F(Backend, PhoneResolverIsTheOnlyDnsServer) {
  auto b = create();
  ASSERT_TRUE(b->start(kPhone));
  EXPECT_EQ(f.dns(false), "198.18.0.1");
  EXPECT_EQ(f.dns(true), "");
  ASSERT_TRUE(TunnelBackend::stop(std::move(b)));
}

TEST_F(Backend, DnsFailureStillStartsWithoutManagedDnsOrStrictDns) {
  log::Capture capture;
  auto b = create(/*strict=*/true);
  // Injected after create, so only the DNS step of start fails; strict DNS then never opens the
  // filter engine.
  f.fail("SetInterfaceDnsSettings", ERROR_PROC_NOT_FOUND);
  ASSERT_TRUE(b->start(kPublic));
  EXPECT_FALSE(b->dns_managed());
  EXPECT_EQ(b->strict_dns_status(),
            ipc::StrictDnsState(ipc::StrictDnsState::Off{"quorvanta0's DNS servers aren't managed"}));
  EXPECT_EQ(f.count("FwpmEngineOpen0"), 0);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "can't set quorvanta0's DNS servers ("));
  EXPECT_EQ(f.dns(false), "");  // cleared again
  // A failing clear at stop is no error when the servers were never managed.
  f.fail_always("SetInterfaceDnsSettings", ERROR_PROC_NOT_FOUND);
  ASSERT_TRUE(TunnelBackend::stop(std::move(b)));
}

// Each failure of start leaves adapter and addresses only; stop then removes everything.
TEST_F(Backend, FailedStartRollsBackAndStopCleansUp) {
  struct Case {
    const char* name;
    std::function<void(Backend&)> arrange;
    std::string error_prefix;
  };
  std::vector<Case> cases = {
      {"route", [](Backend& t) { t.f.fail("CreateIpForwardEntry2", 0), t.f.fail("CreateIpForwardEntry2", 5); },
       "can't add route 128.0.0.0/1: "},
      {"session", [](Backend& t) { t.ctl.fail("WintunStartSession", ERROR_GEN_FAILURE, 1); },
       "can't start a session on quorvanta0: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = create(/*strict=*/true);
    c.arrange(*this);
    auto r = b->start(kPublic);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    EXPECT_TRUE(f.routes().empty());
    EXPECT_EQ(f.dns(false), "");
    // A failed start still counts the DNS servers as managed and doesn't mark the tunnel as
    // exited.
    EXPECT_TRUE(b->dns_managed());
    EXPECT_FALSE(f.engine_open());  // the strict rules went with the rollback
    EXPECT_EQ(f.addresses().size(), 2u);
    EXPECT_FALSE(b->exited());
    ASSERT_TRUE(TunnelBackend::stop(std::move(b)));
    expect_all_gone();
    // Repeats SetUp, since each case needs a fresh fake while the factory stays.
    f.reset();
    f.default_guid = ipconfig::kAdapterGuid;
  }
}

TEST_F(Backend, EngineThreadThatCannotStartStopsThePacketThreads) {
  auto b =
      create(false, [](const char* name, std::move_only_function<void()> body) -> qv::expected<std::thread, IoError> {
        if (std::string_view(name) == "qv-netstack") return qv::unexpected(IoError::from_os(8, "not enough memory"));
        return wintun::start_named_thread(name, std::move(body));
      });
  auto r = b->start(kPublic);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("can't start the forwarding engine: not enough memory")) << r.error();
  EXPECT_EQ(ctl.live("sessions"), 0);  // both threads ended and let go of the session
  EXPECT_TRUE(f.routes().empty());
  ASSERT_TRUE(TunnelBackend::stop(std::move(b)));
  expect_all_gone();
}

TEST_F(Backend, EngineThatStopsByItselfEndsTheTunnel) {
  log::Capture capture;
  // Both packet threads die at once without cancelling anything, so their device end is dropped and
  // the engine reads the end of its stream: it stops on its own.
  auto b =
      create(false, [](const char* name, std::move_only_function<void()> body) -> qv::expected<std::thread, IoError> {
        // The body is moved into a local and dropped without running, so each packet thread ends
        // at once and lets go of its device half.
        if (std::string_view(name) != "qv-netstack")
          return std::thread([b = std::move(body)]() mutable { auto gone = std::move(b); });
        return wintun::start_named_thread(name, std::move(body));
      });
  ASSERT_TRUE(b->start(kPublic));
  // The engine notices the end of its stream on its own thread, so exited() is polled every 10 ms
  // for up to 10 s.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!b->exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(b->exited());
  EXPECT_TRUE(capture.contains(log::Level::Warn, "the forwarding engine stopped on its own"));
  ASSERT_TRUE(TunnelBackend::stop(std::move(b)));
  expect_all_gone();
}

TEST_F(Backend, StrictDnsFollowsTheSetting) {
  auto b = create(/*strict=*/true);
  EXPECT_EQ(b->strict_dns_status(), ipc::StrictDnsState(ipc::StrictDnsState::Off{"not started"}));
  // Before start the wish is taken but the state stays Off, since there is nothing to guard yet.
  EXPECT_EQ(b->set_strict_dns(true), ipc::StrictDnsState(ipc::StrictDnsState::Off{"not started"}));
  ASSERT_TRUE(b->start(kPublic));
  EXPECT_EQ(b->strict_dns_status(), ipc::StrictDnsState(ipc::StrictDnsState::On{}));
  EXPECT_TRUE(f.engine_open());
  // On while on changes nothing.
  EXPECT_EQ(b->set_strict_dns(true), ipc::StrictDnsState(ipc::StrictDnsState::On{}));
  EXPECT_EQ(f.count("FwpmEngineOpen0"), 1);
  EXPECT_EQ(b->set_strict_dns(false), ipc::StrictDnsState(ipc::StrictDnsState::Disabled{}));
  EXPECT_FALSE(f.engine_open());

  // One failing open: 1764 is 0x6e4, which the reason shows zero-padded to eight digits.
  f.fail("FwpmEngineOpen0", 1764);
  auto off = b->set_strict_dns(true);
  auto* reason = std::get_if<ipc::StrictDnsState::Off>(&off.value);
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->reason.starts_with("FwpmEngineOpen0: ")) << reason->reason;
  EXPECT_TRUE(reason->reason.ends_with("(0x000006e4)")) << reason->reason;
  // The failure was queued once, so the next try opens the engine and strict DNS comes on.
  EXPECT_EQ(b->set_strict_dns(true), ipc::StrictDnsState(ipc::StrictDnsState::On{}));
  ASSERT_TRUE(TunnelBackend::stop(std::move(b)));
  expect_all_gone();
}

// Destroying a started backend without stop logs a warning and still takes down the session,
// routes, DNS, strict rules and adapter.
TEST_F(Backend, DestroyedWithoutStopCleansUp) {
  log::Capture capture(log::LevelFilter::Warn);
  auto b = create(true);
  ASSERT_TRUE(b->start(kPublic));
  b.reset();
  EXPECT_TRUE(capture.contains(log::Level::Warn, "quorvanta0 dropped without stop; cleaning up"));
  expect_all_gone();
}

TEST_F(Backend, StopReportsTheFirstCleanUpError) {
  auto b = create();
  ASSERT_TRUE(b->start(kPublic));
  // Two clean-up steps fail; only the first error, from clearing DNS, is returned, and the adapter
  // is still closed after both.
  f.fail("SetInterfaceDnsSettings", ERROR_ACCESS_DENIED);
  f.fail("DeleteIpForwardEntry2", ERROR_ACCESS_DENIED);
  auto r = TunnelBackend::stop(std::move(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("can't clear quorvanta0's DNS servers: ")) << r.error();
  EXPECT_EQ(ctl.live("adapters"), 0);
}

TEST_F(Backend, ExistingAdapterAndFailedIpv4) {
  auto b = create();
  controller::TunnelConfig config{kPublic, 1080, false, false};
  // The adapter of the first backend is still open, so a second create on the same factory is
  // refused.
  auto second = factory->create(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "quorvanta0 already exists; is another Quorvanta running?");
  b.reset();

  // With the first backend gone, create gets as far as setting up IPv4, and its failure also
  // closes the adapter it had just made.
  f.fail("SetIpInterfaceEntry", ERROR_ACCESS_DENIED);
  auto failed = factory->create(config);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("can't set up IPv4 on quorvanta0: ")) << failed.error();
  EXPECT_EQ(ctl.live("adapters"), 0);
}

}  // namespace
}  // namespace qv::backend
