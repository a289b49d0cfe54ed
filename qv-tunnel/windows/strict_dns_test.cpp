/*
 * Drives strict_dns against the process-wide fake OS. Each test fills the fake's interface table,
 * RAS list and failure scripts, then calls create, classify, ras_connections or should_block_ppp.
 * It then checks the recorded calls and the filters left in place. The fake is reset before and
 * after every test, so no state carries over. The helpers render the fake's filters as names or as
 * the LUIDs they match.
 */
#include "qv-tunnel/windows/strict_dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "qv-base/log.h"
#include "testing/tunnel-fakes/fake_os.h"

namespace qv::strict_dns {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kTunnel = 0x35000001000000;
constexpr std::uint64_t kVirtual = 0x6000005000000;
constexpr std::uint64_t kPpp = 0x17000007000000;

class StrictDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Of these rows, the Wi-Fi one is also hardware, and the type-24 loopback row is not a
    // physical type, so it lands in neither class.
    f.reset();
    // Only the virtual Ethernet adapter is exempt: the tunnel has its own filter, and Bluetooth,
    // hardware and filter interfaces are physical.
    f.if_table = {
        fake::if_row(kTunnel, 6, L"quorvanta0"),
        fake::if_row(0x6000001000000, 6, L"Ethernet", /*hardware=*/true),
        fake::if_row(0x6000002000000, 6, L"Bluetooth Network", false, false, static_cast<NDIS_PHYSICAL_MEDIUM>(10)),
        fake::if_row(0x6000003000000, 6, L"Ethernet-WFP Native MAC Layer LightWeight Filter", false, /*filter=*/true),
        fake::if_row(0x47000004000000, 71, L"Wi-Fi", true),
        fake::if_row(kVirtual, 6, L"vEthernet (Default Switch)"),
        fake::if_row(0x18000006000000, 24, L"Loopback"),
    };
  }
  void TearDown() override { f.reset(); }
  // Records a test failure and returns null when create fails.
  std::unique_ptr<StrictDns> create() {
    auto r = StrictDns::create(fake::api(), kTunnel);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : nullptr;
  }
  std::vector<std::string> filter_names() {
    std::vector<std::string> out;
    for (const auto& x : f.filters()) out.push_back(fmt::format("{} {}", x.v6 ? "v6" : "v4", x.name));
    return out;
  }
  // Returns the LUIDs of the filters with this name that carry an interface condition. Each LUID
  // appears once per family.
  std::vector<std::uint64_t> filtered(const std::string& name) {
    std::vector<std::uint64_t> out;
    for (const auto& x : f.filters()) {
      if (x.name == name && x.interface_luid) out.push_back(*x.interface_luid);
    }
    return out;
  }
  fake::FakeOs& f = fake::os();
};

TEST_F(StrictDnsTest, OneTransactionWithTheFixedFiltersAndTheVirtualAdapters) {
  auto rules = create();
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->exempt_adapters(), std::vector<std::uint64_t>{kVirtual});
  // The fixed filters come per layer, IPv4 then IPv6, and before the per-interface ones, in the
  // order create adds them.
  EXPECT_EQ(filter_names(), (std::vector<std::string>{
                                "v4 Quorvanta strict DNS: permit quorvanta0",
                                "v4 Quorvanta strict DNS: permit loopback",
                                "v4 Quorvanta strict DNS: block port 53 on physical adapters",
                                "v6 Quorvanta strict DNS: permit quorvanta0",
                                "v6 Quorvanta strict DNS: permit loopback",
                                "v6 Quorvanta strict DNS: block port 53 on physical adapters",
                                "v4 Quorvanta strict DNS: permit a virtual adapter",
                                "v6 Quorvanta strict DNS: permit a virtual adapter",
                            }));
  auto calls = f.calls();
  // flags=1 is the dynamic session flag; authn=10 is kRpcAuthnWinnt.
  EXPECT_EQ(calls[0], "FwpmEngineOpen0 Quorvanta strict DNS flags=1 authn=10");
  EXPECT_EQ(f.count("FwpmTransactionBegin0"), 1);
  EXPECT_EQ(f.count("FwpmTransactionCommit0"), 1);
  EXPECT_EQ(f.count("FwpmSubLayerAdd0 Quorvanta strict DNS weight=65535"), 1);
  // family=0 is AF_UNSPEC; initial=0 means no call for the current interfaces.
  EXPECT_EQ(f.count("NotifyIpInterfaceChange family=0 initial=0"), 1);
  EXPECT_EQ(f.count("RasEnumConnectionsW"), 0);  // no PPP link up
  for (const auto& x : f.filters()) {
    bool block = x.name.find("block") != std::string::npos;
    // 0x1001 and 0x1002 are block and permit, each with the terminating flag. 8 is the
    // clear-action-right flag, which is set on blocks only.
    EXPECT_EQ(x.action, block ? 0x1001u : 0x1002u) << x.name;
    EXPECT_EQ(x.flags, block ? 8u : 0u) << x.name;
  }
  // Destruction closes the session and cancels the notification.
  rules.reset();
  EXPECT_FALSE(f.engine_open());
  EXPECT_FALSE(f.notification_registered());
}

TEST_F(StrictDnsTest, AnyFailureLeavesNoRule) {
  f.fail("FwpmFilterAdd0", 0, 2);
  f.fail("FwpmFilterAdd0", FWP_E_INVALID_PARAMETER);
  auto r = StrictDns::create(fake::api(), kTunnel);
  ASSERT_FALSE(r);
  // The text is wfp_result's call-name prefix, with error_text's hex code at the end.
  EXPECT_TRUE(r.error().text().starts_with("FwpmFilterAdd0: ")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with("(0x80320035)")) << r.error().text();
  // There is one abort; then the destructor of the partly built rules closes the session, and no
  // filter survives.
  EXPECT_EQ(f.count("FwpmTransactionAbort0"), 1);
  EXPECT_FALSE(f.engine_open());
  EXPECT_TRUE(f.filters().empty());

  // A failed open returns before any shared state exists.
  f.fail("FwpmEngineOpen0", 1764);
  auto closed = StrictDns::create(fake::api(), kTunnel);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().text().starts_with("FwpmEngineOpen0: ")) << closed.error().text();
}

TEST_F(StrictDnsTest, PppLinksAgainstTheRasList) {
  f.if_table.push_back(fake::if_row(kPpp, 23, L"MyVPN"));
  f.if_table.push_back(
      fake::if_row(0x17000008000000, 23, L"Down link", false, false, NdisPhysicalMediumUnspecified, IfOperStatusDown));
  // A non-PPPoE RAS entry whose name matches case-insensitively exempts the link. A PPPoE entry,
  // another name, an empty list or a failed listing blocks it. The down PPP row is never
  // considered.
  struct Case {
    const char* name;
    std::vector<fake::RasEntry> ras;
    DWORD ras_error;
    bool blocked;
  };
  for (const Case& c :
       {Case{"named vpn", {{L"myvpn", L"vpn"}}, 0, false}, Case{"pppoe", {{L"MyVPN", L"PPPoE"}}, 0, true},
        Case{"other name", {{L"Work", L"vpn"}}, 0, true}, Case{"empty list", {}, 0, true},
        Case{"no list", {{L"MyVPN", L"vpn"}}, 632, true}}) {
    SCOPED_TRACE(c.name);
    f.ras_entries = c.ras;
    if (c.ras_error) f.fail("RasEnumConnectionsW", c.ras_error);
    log::Capture capture;
    auto classes = classify(fake::api(), kTunnel);
    ASSERT_TRUE(classes);
    EXPECT_EQ(classes->ppp_blocked, c.blocked ? std::vector<std::uint64_t>{kPpp} : std::vector<std::uint64_t>{});
    EXPECT_EQ(
        capture.contains(log::Level::Warn, "strict DNS: can't list RAS connections (RasEnumConnectionsW: error 632)"),
        c.ras_error != 0);
  }
  f.ras_entries = {{L"MyVPN", L"pppoe"}};
  auto rules = create();
  // The link is blocked once per family, hence the LUID appears twice.
  EXPECT_EQ(filtered("Quorvanta strict DNS: block port 53 on PPPoE"), (std::vector<std::uint64_t>{kPpp, kPpp}));
}

TEST_F(StrictDnsTest, RasBufferGrowsAndGivesUpAfterFourCalls) {
  f.ras_entries.resize(9, {L"Dial-up", L"modem"});
  auto links = ras_connections(fake::api());
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 9u);
  // The first call uses 4 × 1388 = 5552 bytes. The second buffer holds nine reported entries plus
  // one spare: 10 × 1388 = 13880.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"RasEnumConnectionsW 5552", "RasEnumConnectionsW 13880"}));

  f.reset();
  int grown = 0;
  // The needed size grows on every call, so each answer is too small, and the loop stops after
  // kRasMaxCalls (four) calls.
  f.ras_script = [&](os::RasConnW*, DWORD* bytes, DWORD*) {
    *bytes += 10 * os::kRasConnSize * ++grown;
    return os::kErrorBufferTooSmall;
  };
  auto growing = ras_connections(fake::api());
  ASSERT_FALSE(growing);
  EXPECT_EQ(growing.error().text(), "RasEnumConnectionsW: the list kept growing");
  EXPECT_EQ(grown, 4);
}

TEST_F(StrictDnsTest, ShouldBlockPpp) {
  std::optional<std::vector<RasLink>> ras = std::vector<RasLink>{{"Straße", false}};
  // A non-PPP type is never blocked; a PPP link with no RAS list always is.
  EXPECT_FALSE(should_block_ppp(6, "x", std::nullopt));
  EXPECT_TRUE(should_block_ppp(23, "x", std::nullopt));
  // Matching goes through text::to_lower, so case differences, as in STRAßE, do not matter.
  EXPECT_FALSE(should_block_ppp(23, "straße", ras));
  EXPECT_FALSE(should_block_ppp(23, "STRAßE", ras));
  // A PPPoE entry never exempts a link, even with the same name.
  EXPECT_TRUE(should_block_ppp(23, "Straße", std::vector<RasLink>{{"Straße", true}}));
  EXPECT_TRUE(should_block_ppp(23, "Straße", std::vector<RasLink>{}));
}

TEST_F(StrictDnsTest, CallbackFollowsAdaptersAndRetriesFailedAdditions) {
  auto rules = create();
  ASSERT_EQ(filtered("Quorvanta strict DNS: permit a virtual adapter").size(), 2u);

  auto virt = f.if_table[5];
  // Index 5 is the kVirtual row; removing it and notifying deletes both its permits.
  f.if_table.erase(f.if_table.begin() + 5);
  f.fire_interface_change();
  EXPECT_TRUE(filtered("Quorvanta strict DNS: permit a virtual adapter").empty());
  EXPECT_TRUE(rules->exempt_adapters().empty());

  // It comes back, beside a second one whose IPv4 filter fails once.
  f.if_table.push_back(virt);
  f.if_table.push_back(fake::if_row(0x6000009000000, 6, L"VirtualBox Host-Only"));
  f.fail("FwpmFilterAdd0", 0, 2);
  f.fail("FwpmFilterAdd0", FWP_E_INVALID_PARAMETER);
  log::Capture capture;
  // The failed addition is logged and leaves three permits. The next notification retries only the
  // missing one, giving four.
  f.fire_interface_change();
  EXPECT_TRUE(capture.contains(log::Level::Warn, "strict DNS: updating the per-interface filters: FwpmFilterAdd0: "));
  EXPECT_EQ(filtered("Quorvanta strict DNS: permit a virtual adapter").size(), 3u);
  f.fire_interface_change();
  EXPECT_EQ(filtered("Quorvanta strict DNS: permit a virtual adapter").size(), 4u);
  EXPECT_EQ(rules->exempt_adapters(), (std::vector<std::uint64_t>{kVirtual, 0x6000009000000}));
}

// The callback is held inside before_callback while another thread destroys the rules. Destruction
// must wait for it and then close the session, and a notification fired afterwards finds nothing
// registered.
TEST_F(StrictDnsTest, DestructionWhileACallbackRuns) {
  auto rules = create();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  f.before_callback = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  f.if_table.push_back(fake::if_row(0x6000009000000, 6, L"Hyper-V"));
  f.fire_interface_change_async();
  entered.get_future().wait();

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    rules.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyed.load());  // waits for the running callback
  release.set_value();
  destroyer.join();
  f.join_callbacks();
  EXPECT_FALSE(f.engine_open());
  EXPECT_TRUE(f.filters().empty());
  // A late notification finds nothing registered.
  f.fire_interface_change();
  EXPECT_TRUE(f.filters().empty());
}

TEST_F(StrictDnsTest, DestroyedFromInsideItsCallbackNeverCancels) {
  auto rules = create();
  log::Capture capture;
  // Cancelling from inside the callback would wait for that very callback.
  f.on_if_table = [&] { rules.reset(); };
  // rules.reset runs from inside the callback. The leaked shared state keeps the rest of that
  // update valid, and its sync finds no engine, so no filter is added back.
  f.fire_interface_change();
  EXPECT_EQ(rules, nullptr);
  // CancelMibChangeNotify2 is never called, yet the session is still closed.
  EXPECT_EQ(f.count("CancelMibChangeNotify2"), 0);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "called from its own callback; leaking its state"));
  EXPECT_FALSE(f.engine_open());
  EXPECT_TRUE(f.filters().empty());
}

// A failed registration still leaves all eight filters of creation. Destruction skips the cancel
// but still closes the session.
TEST_F(StrictDnsTest, FailedNotificationKeepsTheRulesOfCreation) {
  log::Capture capture;
  f.fail("NotifyIpInterfaceChange", ERROR_NOT_SUPPORTED);
  auto rules = create();
  ASSERT_TRUE(rules);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "strict DNS won't follow new adapters (NotifyIpInterfaceChange: "));
  EXPECT_EQ(f.filters().size(), 8u);
  rules.reset();
  EXPECT_EQ(f.count("CancelMibChangeNotify2"), 0);
  EXPECT_FALSE(f.engine_open());
}

}  // namespace
}  // namespace qv::strict_dns
