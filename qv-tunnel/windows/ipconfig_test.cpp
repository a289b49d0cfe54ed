/*
 * Checks the IP configuration functions against the fake OS table, which records each call as a
 * line of text and holds route, address and DNS state. SetUp resets the fake, makes LUIDs without
 * an entry of their own resolve to the adapter GUID, and maps kOtherLuid to kOtherGuid, so every
 * guard has a foreign interface to refuse.
 */
#include "qv-tunnel/windows/ipconfig.h"

#include <gtest/gtest.h>

#include "testing/tunnel-fakes/fake_os.h"

namespace qv::ipconfig {
namespace {

constexpr std::uint64_t kLuid = 0x35000001000000;
constexpr std::uint64_t kOtherLuid = 0x6000002000000;
constexpr GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

class IpConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    f.reset();
    f.default_guid = kAdapterGuid;
    f.guids[kOtherLuid] = kOtherGuid;
  }
  fake::FakeOs& f = fake::os();
  const os::Api& api = fake::api();
};

TEST_F(IpConfig, GuardsRefuseEveryOtherInterfaceBeforeWriting) {
  auto zero = check_luid(api, 0);
  ASSERT_FALSE(zero);
  // The zero LUID is refused before any lookup, which the call count of 0 confirms.
  EXPECT_EQ(zero.error(), IoError(IoErrorKind::InvalidInput, "zero interface LUID"));
  EXPECT_EQ(f.count("ConvertInterfaceLuidToGuid"), 0);

  auto other = add_route(api, kOtherLuid, "0.0.0.0/1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "LUID 0x6000002000000 is not quorvanta0 (GUID 11111111-2222-3333-4444-555555555555)");
  EXPECT_EQ(other.error().kind(), IoErrorKind::InvalidInput);

  // With the lookup failing, kLuid names no interface, and the OS text stays inside the message.
  f.fail("ConvertInterfaceLuidToGuid", ERROR_INVALID_PARAMETER);
  auto unknown = configure_interface(api, kLuid, Family::V4);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("LUID 0x35000001000000 names no interface ("))
      << unknown.error().text();
  EXPECT_TRUE(unknown.error().text().ends_with("(os error 87))")) << unknown.error().text();

  auto guid = set_dns_servers(api, kOtherGuid, {});
  ASSERT_FALSE(guid);
  EXPECT_EQ(guid.error().text(), "{11111111-2222-3333-4444-555555555555} is not quorvanta0's GUID");
  // Only lookups were recorded across every refusal above, so no write reached the OS.
  for (const auto& c : f.calls()) EXPECT_EQ(c, "ConvertInterfaceLuidToGuid");
}

TEST_F(IpConfig, ParsePrefix) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (Case c : {
           Case{"0.0.0.0/1", true},
           {"8000::/1", true},
           {"10.0.0.0/+8", true},
           {"::/128", true},
           {"10.0.0.0/33", false},
           {"::/129", false},
           {"1.2.3.4", false},
           {"1.2.3.4/", false},
           {"x/1", false},
           {"1.2.3.4/-1", false},
           {"1.2.3.4/1/2", false},
           {"fe80::1%1/64", false},
           {"2001:db8::/32", true},
           {"::ffff:192.0.2.1/96", true},
           {"255.255.255.255/32", true},
           {"192.0.2.256/32", false},
           {"1.2.3.4:80/8", false},
           {"10.1/8", false},
           {"01.2.3.4/8", false},
           {"0x0a.0.0.1/8", false},
           {"[::1]/8", false},
           {"[::1]:80/8", false},
           {" 1.2.3.4/8", false},
           {"1.2.3.4 /8", false},
       }) {
    EXPECT_EQ(parse_prefix(c.text).has_value(), c.ok) << c.text;
    if (!c.ok) {
      auto r = add_route(api, kLuid, c.text);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), std::string("bad route ") + c.text);
    }
  }
  auto p = parse_prefix("8000::/1");
  // The address comes back in asio's text form, "8000::".
  EXPECT_EQ(p->first.to_string(), "8000::");
  EXPECT_EQ(p->second, 1);
}

// The fake records each SetIpInterfaceEntry as a summary of the fields written, which is matched
// here for both families.
TEST_F(IpConfig, ConfigureInterfaceSetsTheFixedSettings) {
  ASSERT_TRUE(configure_interface(api, kLuid, Family::V4));
  ASSERT_TRUE(configure_interface(api, kLuid, Family::V6));
  auto calls = f.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SetIpInterfaceEntry v4 metric=0 auto=0 mtu=1500 rd=0 dad=0 site=0"),
            calls.end());
  // IPv6 keeps the site prefix length it read.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SetIpInterfaceEntry v6 metric=0 auto=0 mtu=1500 rd=0 dad=0 site=64"),
            calls.end());

  // The fake answers Get with LUID 0x99, so configure_interface returns an Other error instead of
  // writing.
  f.interface_entry_luid = 0x99;
  auto wrong = configure_interface(api, kLuid, Family::V4);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), IoError(IoErrorKind::Other, "GetIpInterfaceEntry returned LUID 0x99 for 0x35000001000000"));
}

TEST_F(IpConfig, AddressesAndRoutes) {
  // LUID 0 would fail the guard, so this error shows that the length is checked first.
  auto too_long = add_address(api, 0, asio::ip::make_address("198.18.0.1"), 33);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "prefix /33 too long for 198.18.0.1");

  ASSERT_TRUE(add_address(api, kLuid, asio::ip::make_address("198.18.0.1"), 32));
  ASSERT_TRUE(add_address(api, kLuid, asio::ip::make_address("fd5e:2b17:9c40::1"), 128));
  // The fake refuses a duplicate, and its OS code passes through unchanged.
  auto again = add_address(api, kLuid, asio::ip::make_address("198.18.0.1"), 32);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), 5010);
  for (const char* r : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) ASSERT_TRUE(add_route(api, kLuid, r));
  EXPECT_EQ(f.routes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  EXPECT_EQ(f.addresses(), (std::vector<std::string>{"198.18.0.1/32", "fd5e:2b17:9c40::1/128"}));

  ASSERT_TRUE(remove_addresses_and_routes(api, kLuid));
  EXPECT_TRUE(f.routes().empty());
  EXPECT_TRUE(f.addresses().empty());
  // Nothing left to delete is no error.
  EXPECT_TRUE(remove_addresses_and_routes(api, kLuid));
  EXPECT_TRUE(delete_routes(api, kLuid));
  // Two removals read two tables each and delete_routes reads one: five in all.
  EXPECT_EQ(f.count("FreeMibTable"), 5);  // every table read is freed
}

// A fresh route row carries an illegal protocol, which the route keeps; Windows records the routes a
// program adds as network-management routes, and those of the adapter are what the deletion takes: a
// route of another protocol on the adapter stays.
TEST_F(IpConfig, RouteDeletionTakesTheRoutesWindowsRecordsForThisProgram) {
  MIB_IPFORWARD_ROW2 fresh;
  api.InitializeIpForwardEntry(&fresh);
  EXPECT_NE(static_cast<ULONG>(fresh.Protocol), static_cast<ULONG>(MIB_IPPROTO_NETMGMT));
  ASSERT_TRUE(add_route(api, kLuid, "0.0.0.0/1"));
  ASSERT_TRUE(add_route(api, kLuid, "128.0.0.0/1"));
  ASSERT_EQ(f.route_rows.size(), 2u);
  EXPECT_EQ(f.route_rows[0].Protocol, static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT));
  // The second route is marked with a different protocol; delete_routes must skip it.
  f.route_rows[1].Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_LOCAL);  // as if the system's own
  ASSERT_TRUE(delete_routes(api, kLuid));
  EXPECT_EQ(f.routes(), std::vector<std::string>{"128.0.0.0/1"});
}

TEST_F(IpConfig, DeletionFailuresAreReportedRouteFirstAndVanishedRowsAreNone) {
  ASSERT_TRUE(add_address(api, kLuid, asio::ip::make_address("198.18.0.1"), 32));
  ASSERT_TRUE(add_route(api, kLuid, "0.0.0.0/1"));
  ASSERT_TRUE(add_route(api, kLuid, "128.0.0.0/1"));
  // Queued failures: the first route deletion reports the row already gone and the second is
  // denied.
  f.fail("DeleteIpForwardEntry2", ERROR_NOT_FOUND);  // vanished meanwhile
  f.fail("DeleteIpForwardEntry2", ERROR_ACCESS_DENIED);
  f.fail("DeleteUnicastIpAddressEntry", ERROR_INVALID_PARAMETER);
  auto r = remove_addresses_and_routes(api, kLuid);
  ASSERT_FALSE(r);
  // The denied route deletion wins over the address failure, and the vanished row adds no error.
  EXPECT_EQ(r.error().os_code(), 5);
  EXPECT_EQ(f.count("DeleteUnicastIpAddressEntry"), 1);  // tried despite the route failure
}

// A mixed list is split by family in list order, the IPv4 call first; an empty list then clears
// both.
TEST_F(IpConfig, DnsServersPerFamily) {
  std::vector<asio::ip::address> list = {asio::ip::make_address("1.1.1.1"),
                                         asio::ip::make_address("2606:4700:4700::1111"),
                                         asio::ip::make_address("8.8.8.8")};
  ASSERT_TRUE(set_dns_servers(api, kAdapterGuid, list));
  EXPECT_EQ(f.dns(false), "1.1.1.1,8.8.8.8");
  EXPECT_EQ(f.dns(true), "2606:4700:4700::1111");
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"SetInterfaceDnsSettings v4 1.1.1.1,8.8.8.8",
                                                 "SetInterfaceDnsSettings v6 2606:4700:4700::1111"}));
  ASSERT_TRUE(set_dns_servers(api, kAdapterGuid, {}));
  EXPECT_EQ(f.dns(false), "");
  EXPECT_EQ(f.dns(true), "");

  // A failed IPv4 call leaves IPv6 alone.
  ASSERT_TRUE(set_dns_servers(api, kAdapterGuid, list));
  f.fail("SetInterfaceDnsSettings", ERROR_PROC_NOT_FOUND);
  // The IPv4 call fails and set_dns_servers returns before the IPv6 call, so the IPv6 list set
  // just before stays.
  auto failed = set_dns_servers(api, kAdapterGuid, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code(), 127);
  EXPECT_EQ(f.dns(true), "2606:4700:4700::1111");
}

}  // namespace
}  // namespace qv::ipconfig
