// The tunnel adapter's IP configuration: interface settings, addresses, routes and DNS servers, set and
// taken away through IP Helper. Every write is guarded so that it can only touch our own adapter:
// operations that name the interface by LUID first check that the LUID resolves to the adapter GUID,
// and the DNS operations, which name it by GUID, refuse any other GUID.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-base/expected.h"
#include "qv-netstack/io_error.h"
#include "qv-tunnel/windows/os_api.h"

namespace qv::ipconfig {

// The tunnel adapter's identity, the same wherever the adapter is named.
inline constexpr std::string_view kAdapterName = "quorvanta0";
inline constexpr std::string_view kTunnelType = "Quorvanta";
inline constexpr GUID kAdapterGuid = {0x6b1f0e2a, 0x9c4d, 0x4e7b, {0x8a, 0x35, 0x2f, 0x9d, 0x61, 0xc0, 0xb7, 0xe4}};

enum class Family { V4, V6 };

using Result = qv::expected<void, IoError>;

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case.
std::string guid_text(const GUID& guid);
bool same_guid(const GUID& a, const GUID& b);

Result check_luid(const os::Api& api, std::uint64_t luid);
Result check_guid(const GUID& guid);
// "0.0.0.0/1", "8000::/1": the address and the prefix length; nothing for anything else.
std::optional<std::pair<asio::ip::address, std::uint8_t>> parse_prefix(std::string_view text);

Result configure_interface(const os::Api& api, std::uint64_t luid, Family family);
Result add_address(const os::Api& api, std::uint64_t luid, const asio::ip::address& address, std::uint8_t length);
Result add_route(const os::Api& api, std::uint64_t luid, std::string_view prefix);
// The interface's routes of protocol MIB_IPPROTO_NETMGMT; checks no LUID of its own.
Result delete_routes(const os::Api& api, std::uint64_t luid);
Result remove_addresses_and_routes(const os::Api& api, std::uint64_t luid);
// The interface's IPv4 and IPv6 DNS servers become exactly the list's (an empty list clears both).
Result set_dns_servers(const os::Api& api, const GUID& guid, const std::vector<asio::ip::address>& servers);
Result set_dns_family(const os::Api& api, const GUID& guid, bool ipv6, std::string_view text);
std::vector<std::string> dns_text(const std::vector<asio::ip::address>& servers, Family family);

// Fills a SOCKADDR_INET with the address (port, flow information and scope 0).
void fill_sockaddr(SOCKADDR_INET& out, const asio::ip::address& address);

}  // namespace qv::ipconfig
