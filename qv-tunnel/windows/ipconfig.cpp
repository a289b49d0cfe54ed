/*
 * Applies and removes the tunnel adapter's IP settings through the os::Api table of IP Helper
 * calls. Each write that names the interface by LUID first runs check_luid, which resolves the
 * LUID to a GUID and compares it with kAdapterGuid, so a foreign LUID fails before anything is
 * written; set_dns_servers does the same through check_guid. Route text goes through parse_prefix
 * and the strict parse_address, and fill_sockaddr turns the parsed address into the SOCKADDR_INET
 * form the rows need. Removal reads a whole table, deletes only the matching rows, counts
 * ERROR_NOT_FOUND as success, keeps the first other failure and frees every table it read.
 */
#include "qv-tunnel/windows/ipconfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "qv-tunnel/windows/wide.h"

namespace qv::ipconfig {

namespace {

constexpr ULONG kProtoNetmgmt = 3;  // MIB_IPPROTO_NETMGMT

IoError invalid(std::string message) { return IoError(IoErrorKind::InvalidInput, std::move(message)); }

// An address in its standard text form only: IPv6 hexadecimal groups, or four decimal octets without
// leading zeros. Windows' own parser would also take "1.2.3.4:80", "10.1" and hexadecimal octets.
std::optional<asio::ip::address> parse_address(const std::string& text) {
  // Any character outside hex digits, dot and colon fails here, before any parser sees it: spaces,
  // brackets, a "%1" scope id and the "x" of "0x0a" are all refused.
  if (text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) return std::nullopt;
  std::error_code ec;
  if (text.find(':') != std::string::npos) {
    auto v6 = asio::ip::make_address_v6(text, ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
  }
  // Walks the dot-separated parts; `octets` counts the dots passed, so four parts leave it at 3.
  int octets = 0;
  for (std::size_t start = 0;; ++octets) {
    // A missing dot becomes text.size(), so the last part runs to the end of the text.
    std::size_t dot = std::min(text.find('.', start), text.size());
    std::string_view octet = std::string_view(text).substr(start, dot - start);
    unsigned value = 0;
    auto [end, err] = std::from_chars(octet.data(), octet.data() + octet.size(), value);
    // Each part must be one to three decimal digits, without a leading zero unless it is "0", and
    // at most 255: "01" and "256" fail here, and hex letters that passed the character filter stop
    // from_chars early, so `end` falls short.
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0') || err != std::errc() ||
        end != octet.data() + octet.size() || value > 255) {
      return std::nullopt;
    }
    if (dot == text.size()) break;
    start = dot + 1;
  }
  // Exactly four parts: "10.1" has one dot and fails.
  if (octets != 3) return std::nullopt;
  auto v4 = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v4);
}

}  // namespace

// Data1 gives 8 digits, Data2 and Data3 give 4 each, then the eight Data4 bytes give two digits
// each, with a dash after the second; braces are added only by callers such as check_guid.
std::string guid_text(const GUID& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// A zero LUID is refused without any OS call; otherwise a failed lookup or a GUID other than the
// adapter's becomes an InvalidInput error that names the LUID, and the GUID it resolved to in the
// second case.
Result check_luid(const os::Api& api, std::uint64_t luid) {
  if (luid == 0) return qv::unexpected(invalid("zero interface LUID"));
  NET_LUID l;
  l.Value = luid;
  GUID guid{};
  if (DWORD rc = api.ConvertInterfaceLuidToGuid(&l, &guid); rc != 0) {
    return qv::unexpected(invalid(fmt::format("LUID {:#x} names no interface ({})", luid, os::os_error(rc).text())));
  }
  if (!same_guid(guid, kAdapterGuid)) {
    return qv::unexpected(invalid(fmt::format("LUID {:#x} is not quorvanta0 (GUID {})", luid, guid_text(guid))));
  }
  return {};
}

Result check_guid(const GUID& guid) {
  if (same_guid(guid, kAdapterGuid)) return {};
  return qv::unexpected(invalid(fmt::format("{{{}}} is not quorvanta0's GUID", guid_text(guid))));
}

std::optional<std::pair<asio::ip::address, std::uint8_t>> parse_prefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto parsed = parse_address(std::string(text.substr(0, slash)));  // no scope ids, ports or brackets
  if (!parsed) return std::nullopt;
  const asio::ip::address& address = *parsed;
  std::string_view len_text = text.substr(slash + 1);
  // from_chars takes no sign, so one leading '+' is dropped by hand ("+8" gives 8); "-1" still
  // fails in from_chars.
  if (!len_text.empty() && len_text.front() == '+') len_text.remove_prefix(1);
  if (len_text.empty()) return std::nullopt;
  unsigned len = 0;
  auto [end, err] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  // The 255 bound keeps the cast to uint8_t exact before the family limit below is applied.
  if (err != std::errc() || end != len_text.data() + len_text.size() || len > 255) return std::nullopt;
  if (len > (address.is_v4() ? 32u : 128u)) return std::nullopt;
  return std::pair(address, static_cast<std::uint8_t>(len));
}

void fill_sockaddr(SOCKADDR_INET& out, const asio::ip::address& address) {
  // Zeroing the whole union first leaves port, flow information and scope id at 0; the bytes asio
  // gives are copied unchanged in network order.
  std::memset(&out, 0, sizeof out);
  if (address.is_v4()) {
    out.Ipv4.sin_family = AF_INET;
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(&out.Ipv4.sin_addr, bytes.data(), bytes.size());
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(&out.Ipv6.sin6_addr, bytes.data(), bytes.size());
  }
}

// Reads the current row, overwrites a fixed set of fields and writes the whole row back, so every
// field not set here keeps the value that was read.
Result configure_interface(const os::Api& api, std::uint64_t luid, Family family) {
  if (auto ok = check_luid(api, luid); !ok) return ok;
  MIB_IPINTERFACE_ROW row;
  api.InitializeIpInterfaceEntry(&row);
  row.Family = family == Family::V4 ? AF_INET : AF_INET6;
  row.InterfaceLuid.Value = luid;
  if (DWORD rc = api.GetIpInterfaceEntry(&row); rc != 0) return qv::unexpected(os::os_error(rc));
  // A row for another interface would otherwise be written back under that interface's LUID.
  if (row.InterfaceLuid.Value != luid) {
    return qv::unexpected(IoError(IoErrorKind::Other, fmt::format("GetIpInterfaceEntry returned LUID {:#x} for {:#x}",
                                                                  row.InterfaceLuid.Value, luid)));
  }
  row.UseAutomaticMetric = FALSE;
  row.Metric = 0;
  row.NlMtu = 1500;
  row.RouterDiscoveryBehavior = RouterDiscoveryDisabled;
  row.DadTransmits = 0;
  // Only IPv4 rows get a site prefix length of 0; an IPv6 row keeps the value it read.
  if (family == Family::V4) row.SitePrefixLength = 0;
  if (DWORD rc = api.SetIpInterfaceEntry(&row); rc != 0) return qv::unexpected(os::os_error(rc));
  return {};
}

Result add_address(const os::Api& api, std::uint64_t luid, const asio::ip::address& address, std::uint8_t length) {
  if (length > (address.is_v4() ? 32 : 128)) {
    return qv::unexpected(invalid(fmt::format("prefix /{} too long for {}", length, address.to_string())));
  }
  if (auto ok = check_luid(api, luid); !ok) return ok;
  MIB_UNICASTIPADDRESS_ROW row;
  std::memset(&row, 0, sizeof row);
  api.InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid.Value = luid;
  fill_sockaddr(row.Address, address);
  row.OnLinkPrefixLength = length;
  // The address is created already in the preferred state; a creation failure, such as the same
  // address added twice, returns the OS code unchanged.
  row.DadState = IpDadStatePreferred;
  if (DWORD rc = api.CreateUnicastIpAddressEntry(&row); rc != 0) return qv::unexpected(os::os_error(rc));
  return {};
}

Result add_route(const os::Api& api, std::uint64_t luid, std::string_view prefix) {
  auto parsed = parse_prefix(prefix);
  // Bad text fails before the LUID guard, with the text quoted as given.
  if (!parsed) return qv::unexpected(invalid(fmt::format("bad route {}", prefix)));
  if (auto ok = check_luid(api, luid); !ok) return ok;
  MIB_IPFORWARD_ROW2 row;
  std::memset(&row, 0, sizeof row);
  api.InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = luid;
  fill_sockaddr(row.DestinationPrefix.Prefix, parsed->first);
  row.DestinationPrefix.PrefixLength = parsed->second;
  // On-link: the unspecified address of the same family.
  fill_sockaddr(row.NextHop, parsed->first.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::address(asio::ip::address_v6::any()));
  // Protocol stays as InitializeIpForwardEntry set it; delete_routes later finds the route through
  // the protocol Windows records for it.
  row.Metric = 0;
  if (DWORD rc = api.CreateIpForwardEntry2(&row); rc != 0) return qv::unexpected(os::os_error(rc));
  return {};
}

Result delete_routes(const os::Api& api, std::uint64_t luid) {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  // One AF_UNSPEC read covers both families; no LUID guard runs here, so callers check the LUID
  // first.
  if (DWORD rc = api.GetIpForwardTable2(AF_UNSPEC, &table); rc != 0) return qv::unexpected(os::os_error(rc));
  Result result;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.InterfaceLuid.Value != luid || row.Protocol != kProtoNetmgmt) continue;
    DWORD rc = api.DeleteIpForwardEntry2(&row);
    // A row already gone counts as deleted; only the first other failure is kept, and the loop
    // goes on, so the remaining routes are still tried.
    if (rc != 0 && rc != ERROR_NOT_FOUND && result) result = qv::unexpected(os::os_error(rc));
  }
  api.FreeMibTable(table);
  return result;
}

// Routes go first, and addresses are still tried when that fails; a route error outranks both an
// address error and a failed address-table read.
Result remove_addresses_and_routes(const os::Api& api, std::uint64_t luid) {
  if (auto ok = check_luid(api, luid); !ok) return ok;
  Result routes = delete_routes(api, luid);
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  if (DWORD rc = api.GetUnicastIpAddressTable(AF_UNSPEC, &table); rc != 0) {
    if (!routes) return routes;
    return qv::unexpected(os::os_error(rc));
  }
  Result addresses;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    // Only addresses of manual prefix origin on this interface are deleted; addresses of any other
    // origin stay.
    if (row.InterfaceLuid.Value != luid || row.PrefixOrigin != IpPrefixOriginManual) continue;
    DWORD rc = api.DeleteUnicastIpAddressEntry(&row);
    if (rc != 0 && rc != ERROR_NOT_FOUND && addresses) addresses = qv::unexpected(os::os_error(rc));
  }
  api.FreeMibTable(table);
  if (!routes) return routes;
  return addresses;
}

// Keeps the family's servers in list order, each in asio's text form.
std::vector<std::string> dns_text(const std::vector<asio::ip::address>& servers, Family family) {
  std::vector<std::string> out;
  for (const auto& a : servers) {
    if (a.is_v4() == (family == Family::V4)) out.push_back(a.to_string());
  }
  return out;
}

// An empty text sets an empty name-server list for that family.
Result set_dns_family(const os::Api& api, const GUID& guid, bool ipv6, std::string_view text) {
  auto wide = wintun::to_wide(text);
  if (!wide) return qv::unexpected(std::move(wide.error()));
  os::DnsInterfaceSettings settings{};
  settings.Version = os::kDnsInterfaceSettingsVersion1;
  settings.Flags = os::kDnsSettingNameserver | (ipv6 ? os::kDnsSettingIpv6 : 0);
  // The pointer is into `wide`, which lives until the call below returns.
  settings.NameServer = wide->data();
  if (DWORD rc = api.SetInterfaceDnsSettings(guid, &settings); rc != 0) return qv::unexpected(os::os_error(rc));
  return {};
}

Result set_dns_servers(const os::Api& api, const GUID& guid, const std::vector<asio::ip::address>& servers) {
  if (auto ok = check_guid(guid); !ok) return ok;
  auto join = [](const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ",")); };
  if (auto v4 = set_dns_family(api, guid, false, join(dns_text(servers, Family::V4))); !v4) return v4;
  return set_dns_family(api, guid, true, join(dns_text(servers, Family::V6)));
}

}  // namespace qv::ipconfig
