// The IP configuration stand-in under Wine: the backend's IP configuration for an adapter of the stand-in
// wintun.dll is kept, handed line by line to the Linux side, and refused for any other interface.
#include "testing/wintun-standin/ipconfig_standin.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv-tunnel/windows/ipconfig.h"
#include "qv-tunnel/windows/wintun.h"

namespace qv::standin {
namespace {

// The Linux side's stand-in: records each line and answers "ok" unless `answers` names the line.
class FakeLinux {
 public:
  FakeLinux() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 8);
    int len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
    _putenv_s("QV_IPCONFIG_BRIDGE", ("127.0.0.1:" + std::to_string(port_)).c_str());
  }
  // Clearing the variable first puts later tests back in table-only mode; closing the listener
  // makes accept return INVALID_SOCKET, which ends serve() so the join returns.
  ~FakeLinux() {
    _putenv_s("QV_IPCONFIG_BRIDGE", "");
    closesocket(listener_);
    thread_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void answer(const std::string& line, const std::string& reply) {
    std::lock_guard lk(mu_);
    answers_[line] = reply;
  }

 private:
  // Each connection carries exactly one line, read byte by byte up to the newline or the peer's
  // close, and gets one reply line before it is closed.
  void serve() {
    for (;;) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string line;
      char ch;
      while (recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
      std::string reply = "ok";
      {
        std::lock_guard lk(mu_);
        lines_.push_back(line);
        if (auto it = answers_.find(line); it != answers_.end()) reply = it->second;
      }
      reply += "\n";
      send(c, reply.data(), static_cast<int>(reply.size()), 0);
      closesocket(c);
    }
  }
  SOCKET listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> answers_;
};

// SetUp creates the adapter under kAdapterName and kAdapterGuid and keeps its LUID; a failed
// ASSERT there skips the test body.
class IpConfigStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = wintun::load_with_hint();
    ASSERT_TRUE(lib) << lib.error().text();
    auto adapter = wintun::create_adapter(*lib, ipconfig::kAdapterName, "Quorvanta", ipconfig::kAdapterGuid);
    ASSERT_TRUE(adapter) << adapter.error().text();
    adapter_ = *adapter;
    luid_ = adapter_->luid();
  }

  // The stand-in's rows for the adapter, as the backend reads them back.
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    PMIB_IPFORWARD_TABLE2 t = nullptr;
    EXPECT_EQ(api().GetIpForwardTable2(AF_UNSPEC, &t), 0u);
    for (ULONG i = 0; t && i < t->NumEntries; ++i) {
      // The table also holds the system's rows, so only those with this adapter's LUID are kept.
      if (t->Table[i].InterfaceLuid.Value != luid_) continue;
      char buf[64] = {};
      const auto& p = t->Table[i].DestinationPrefix.Prefix;
      // The family picks the IPv4 or IPv6 address field; 64 bytes holds the longest IPv6 text
      // form.
      inet_ntop(p.si_family, p.si_family == AF_INET ? static_cast<const void*>(&p.Ipv4.sin_addr) : &p.Ipv6.sin6_addr,
                buf, sizeof buf);
      out.push_back(std::string(buf) + "/" + std::to_string(t->Table[i].DestinationPrefix.PrefixLength));
    }
    if (t) api().FreeMibTable(t);
    return out;
  }
  std::size_t address_rows() {
    PMIB_UNICASTIPADDRESS_TABLE t = nullptr;
    EXPECT_EQ(api().GetUnicastIpAddressTable(AF_UNSPEC, &t), 0u);
    std::size_t n = 0;
    // The comparison adds 1 for each row of this adapter and 0 for others.
    for (ULONG i = 0; t && i < t->NumEntries; ++i) n += t->Table[i].InterfaceLuid.Value == luid_;
    if (t) api().FreeMibTable(t);
    return n;
  }
  static const os::Api& api() { return ipconfig_api(); }

  std::shared_ptr<wintun::WintunAdapter> adapter_;
  std::uint64_t luid_ = 0;
};

// The expected lines show the order the backend's calls produce: the MTU line from
// configure_interface, then addresses, routes and DNS, and on removal routes before addresses.
TEST_F(IpConfigStandin, TheBackendsConfigurationReachesLinuxAndComesBackOut) {
  FakeLinux linux_side;
  ASSERT_TRUE(ipconfig::check_luid(api(), luid_));
  ASSERT_TRUE(ipconfig::configure_interface(api(), luid_, ipconfig::Family::V4));
  ASSERT_TRUE(ipconfig::add_address(api(), luid_, asio::ip::make_address("198.18.0.1"), 32));
  ASSERT_TRUE(ipconfig::add_address(api(), luid_, asio::ip::make_address("fd5e:2b17:9c40::1"), 128));
  for (const char* r : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"})
    ASSERT_TRUE(ipconfig::add_route(api(), luid_, r));
  ASSERT_TRUE(ipconfig::set_dns_servers(api(), ipconfig::kAdapterGuid, {asio::ip::make_address("198.18.0.1")}));
  EXPECT_EQ(routes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  EXPECT_EQ(address_rows(), 2u);

  // An empty server list sends "dns v4 " and "dns v6 ", both with nothing after the space.
  ASSERT_TRUE(ipconfig::set_dns_servers(api(), ipconfig::kAdapterGuid, {}));
  ASSERT_TRUE(ipconfig::remove_addresses_and_routes(api(), luid_));
  EXPECT_TRUE(routes().empty());
  EXPECT_EQ(address_rows(), 0u);
  const std::vector<std::string> expected = {
      "interface v4 1500",
      "address add 198.18.0.1/32",
      "address add fd5e:2b17:9c40::1/128",
      "route add 0.0.0.0/1",
      "route add 128.0.0.0/1",
      "route add ::/1",
      "route add 8000::/1",
      "dns v4 198.18.0.1",
      "dns v6 ",
      "dns v4 ",
      "dns v6 ",
      "route delete 0.0.0.0/1",
      "route delete 128.0.0.0/1",
      "route delete ::/1",
      "route delete 8000::/1",
      "address delete 198.18.0.1/32",
      "address delete fd5e:2b17:9c40::1/128",
  };
  EXPECT_EQ(linux_side.lines(), expected);
}

TEST_F(IpConfigStandin, LinuxsRefusalIsTheCallsErrorAndNothingIsKept) {
  FakeLinux linux_side;
  linux_side.answer("route add 0.0.0.0/1", "error 5010");
  auto added = ipconfig::add_route(api(), luid_, "0.0.0.0/1");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().os_code(), 5010);
  EXPECT_TRUE(routes().empty());
}

TEST_F(IpConfigStandin, OtherInterfacesAreNeitherChangedNorTold) {
  FakeLinux linux_side;
  MIB_IPFORWARD_ROW2 row;
  api().InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = luid_ + (1ull << 24);  // no adapter of the stand-in
  row.DestinationPrefix.Prefix.si_family = AF_INET;
  // Rows for an unknown interface are refused with ERROR_NOT_SUPPORTED before anything is sent,
  // which is why no line reaches FakeLinux.
  EXPECT_EQ(api().CreateIpForwardEntry2(&row), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  MIB_UNICASTIPADDRESS_ROW address;
  api().InitializeUnicastIpAddressEntry(&address);
  address.InterfaceLuid = row.InterfaceLuid;
  address.Address.si_family = AF_INET;
  EXPECT_EQ(api().CreateUnicastIpAddressEntry(&address), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(ipconfig::check_luid(api(), row.InterfaceLuid.Value));
  EXPECT_TRUE(linux_side.lines().empty());
}

// No FakeLinux and no adapter rows are needed here: the test only checks that the system's IPv4
// rows come through.
TEST_F(IpConfigStandin, TheSystemsOwnRowsStayInTheTables) {
  // Wine's loopback route is among the system's rows; the stand-in adds its own after them.
  PMIB_IPFORWARD_TABLE2 t = nullptr;
  ASSERT_EQ(api().GetIpForwardTable2(AF_INET, &t), 0u);
  ASSERT_NE(t, nullptr);
  EXPECT_GT(t->NumEntries, 0u);
  api().FreeMibTable(t);
}

}  // namespace
}  // namespace qv::standin
