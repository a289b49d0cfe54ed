#include "testing/wintun-standin/ipconfig_standin.h"

#include <ws2tcpip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qv-tunnel/windows/wide.h"

namespace qv::standin {

namespace {

std::recursive_mutex g_mu;
std::vector<MIB_IPINTERFACE_ROW> g_interfaces;  // rows set for the stand-in's adapters
std::vector<MIB_UNICASTIPADDRESS_ROW> g_addresses;
std::vector<MIB_IPFORWARD_ROW2> g_routes;
std::set<void*> g_tables;  // tables handed out here (the system frees its own)

// ---- the Linux helper ----

bool recv_line(SOCKET s, std::string& line) {
  char c;
  while (recv(s, &c, 1, 0) == 1) {
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

// Hands `line` to the helper named by QV_IPCONFIG_BRIDGE and returns its answer as an error code (0 for
// "ok"). Without the variable every change succeeds here alone.
DWORD tell_linux(const std::string& line) {
  const char* target = std::getenv("QV_IPCONFIG_BRIDGE");
  if (!target || !*target) return 0;
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!started) return ERROR_GEN_FAILURE;
  std::string t(target);
  const auto colon = t.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (colon == std::string::npos || inet_pton(AF_INET, t.substr(0, colon).c_str(), &to.sin_addr) != 1)
    return ERROR_INVALID_PARAMETER;
  to.sin_port = htons(static_cast<u_short>(std::atoi(t.c_str() + colon + 1)));
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return ERROR_GEN_FAILURE;
  DWORD wait_ms = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
  DWORD rc = ERROR_GEN_FAILURE;
  const std::string bytes = line + "\n";
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(s, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size()) &&
      recv_line(s, answer)) {
    if (answer == "ok") {
      rc = 0;
    } else if (answer.rfind("error ", 0) == 0) {
      rc = static_cast<DWORD>(std::strtoul(answer.c_str() + 6, nullptr, 10));
      if (rc == 0) rc = ERROR_GEN_FAILURE;
    }
  }
  closesocket(s);
  return rc;
}

// ---- texts ----

std::string address_text(const SOCKADDR_INET& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.si_family == AF_INET) {
    inet_ntop(AF_INET, &a.Ipv4.sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string prefix_text(const IP_ADDRESS_PREFIX& p) {
  return fmt::format("{}/{}", address_text(p.Prefix), p.PrefixLength);
}

// ---- the stand-in's adapters ----

using AdapterGuidFn = BOOL (*)(std::uint64_t luid, GUID* guid);

// The GUID of a live adapter of the loaded stand-in wintun.dll.
bool standin_guid(std::uint64_t luid, GUID* guid) {
  HMODULE m = GetModuleHandleW(L"wintun.dll");
  if (!m) return false;
  auto fn = reinterpret_cast<AdapterGuidFn>(reinterpret_cast<void*>(GetProcAddress(m, "QvStandinAdapterGuid")));
  return fn && fn(luid, guid);
}

bool is_standin(const NET_LUID& luid) {
  GUID guid;
  return standin_guid(luid.Value, &guid);
}

NETIO_STATUS WINAPI convert_luid_to_guid(const NET_LUID* luid, GUID* guid) {
  if (standin_guid(luid->Value, guid)) return 0;
  return os::real_api().ConvertInterfaceLuidToGuid(luid, guid);
}

// ---- interface settings ----

VOID WINAPI init_interface_entry(PMIB_IPINTERFACE_ROW row) {
  std::memset(row, 0, sizeof *row);
  row->Family = AF_UNSPEC;
  row->UseAutomaticMetric = TRUE;
  row->NlMtu = 1500;
  row->SitePrefixLength = 64;
  row->DadTransmits = 1;
  row->RouterDiscoveryBehavior = RouterDiscoveryEnabled;
  row->ManagedAddressConfigurationSupported = TRUE;
  row->OtherStatefulConfigurationSupported = TRUE;
  row->AdvertisingEnabled = FALSE;
}

MIB_IPINTERFACE_ROW* find_interface(const NET_LUID& luid, ADDRESS_FAMILY family) {
  for (auto& r : g_interfaces) {
    if (r.InterfaceLuid.Value == luid.Value && r.Family == family) return &r;
  }
  return nullptr;
}

NETIO_STATUS WINAPI get_interface_entry(PMIB_IPINTERFACE_ROW row) {
  if (!is_standin(row->InterfaceLuid)) return ERROR_NOT_FOUND;
  if (row->Family != AF_INET && row->Family != AF_INET6) return ERROR_INVALID_PARAMETER;
  std::lock_guard lk(g_mu);
  if (const auto* known = find_interface(row->InterfaceLuid, row->Family)) {
    *row = *known;
    return 0;
  }
  const NET_LUID luid = row->InterfaceLuid;
  const ADDRESS_FAMILY family = row->Family;
  init_interface_entry(row);
  row->InterfaceLuid = luid;
  row->Family = family;
  row->InterfaceIndex = static_cast<NET_IFINDEX>((luid.Value >> 24) & 0xFFFFFF);
  row->Metric = 25;
  row->Connected = TRUE;
  return 0;
}

NETIO_STATUS WINAPI set_interface_entry(PMIB_IPINTERFACE_ROW row) {
  if (!is_standin(row->InterfaceLuid)) return ERROR_NOT_SUPPORTED;  // only the stand-in's adapters change
  std::lock_guard lk(g_mu);
  if (DWORD rc = tell_linux(fmt::format("interface {} {}", row->Family == AF_INET ? "v4" : "v6", row->NlMtu)))
    return rc;
  if (auto* known = find_interface(row->InterfaceLuid, row->Family)) {
    *known = *row;
  } else {
    g_interfaces.push_back(*row);
  }
  return 0;
}

// ---- addresses ----

VOID WINAPI init_address_entry(PMIB_UNICASTIPADDRESS_ROW row) {
  std::memset(row, 0, sizeof *row);
  row->PrefixOrigin = IpPrefixOriginManual;
  row->SuffixOrigin = IpSuffixOriginManual;
  row->ValidLifetime = 0xFFFFFFFF;
  row->PreferredLifetime = 0xFFFFFFFF;
  row->DadState = IpDadStatePreferred;
}

NETIO_STATUS WINAPI create_address(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (!is_standin(row->InterfaceLuid)) return ERROR_NOT_SUPPORTED;
  std::lock_guard lk(g_mu);
  const std::string text = fmt::format("{}/{}", address_text(row->Address), row->OnLinkPrefixLength);
  for (const auto& r : g_addresses) {
    if (address_text(r.Address) == address_text(row->Address)) return ERROR_OBJECT_ALREADY_EXISTS;
  }
  if (DWORD rc = tell_linux("address add " + text)) return rc;
  g_addresses.push_back(*row);
  return 0;
}

NETIO_STATUS WINAPI delete_address(const MIB_UNICASTIPADDRESS_ROW* row) {
  std::lock_guard lk(g_mu);
  auto it = std::find_if(g_addresses.begin(), g_addresses.end(), [&](const MIB_UNICASTIPADDRESS_ROW& r) {
    return r.InterfaceLuid.Value == row->InterfaceLuid.Value && address_text(r.Address) == address_text(row->Address);
  });
  if (it == g_addresses.end()) return ERROR_NOT_FOUND;
  if (DWORD rc = tell_linux(fmt::format("address delete {}/{}", address_text(it->Address), it->OnLinkPrefixLength)))
    return rc;
  g_addresses.erase(it);
  return 0;
}

// ---- routes ----

// As Windows documents it: lifetimes infinite; Loopback, AutoconfigureAddress, Publish and Immortal
// TRUE; SitePrefixLength, Metric and Protocol illegal values (here all bits set); the rest zero.
VOID WINAPI init_forward_entry(PMIB_IPFORWARD_ROW2 row) {
  std::memset(row, 0, sizeof *row);
  row->ValidLifetime = 0xFFFFFFFF;
  row->PreferredLifetime = 0xFFFFFFFF;
  row->Loopback = TRUE;
  row->AutoconfigureAddress = TRUE;
  row->Publish = TRUE;
  row->Immortal = TRUE;
  row->SitePrefixLength = 0xFF;
  row->Metric = 0xFFFFFFFF;
  std::memset(&row->Protocol, 0xFF, sizeof row->Protocol);
}

NETIO_STATUS WINAPI create_route(const MIB_IPFORWARD_ROW2* row) {
  if (!is_standin(row->InterfaceLuid)) return ERROR_NOT_SUPPORTED;
  std::lock_guard lk(g_mu);
  const std::string text = prefix_text(row->DestinationPrefix);
  for (const auto& r : g_routes) {
    if (r.InterfaceLuid.Value == row->InterfaceLuid.Value && prefix_text(r.DestinationPrefix) == text)
      return ERROR_OBJECT_ALREADY_EXISTS;
  }
  if (DWORD rc = tell_linux("route add " + text)) return rc;
  // Windows records a route that a program adds as a network-management route (MIB_IPPROTO_NETMGMT).
  MIB_IPFORWARD_ROW2 recorded = *row;
  recorded.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  recorded.Origin = NlroManual;
  g_routes.push_back(recorded);
  return 0;
}

NETIO_STATUS WINAPI delete_route(const MIB_IPFORWARD_ROW2* row) {
  std::lock_guard lk(g_mu);
  const std::string text = prefix_text(row->DestinationPrefix);
  auto it = std::find_if(g_routes.begin(), g_routes.end(), [&](const MIB_IPFORWARD_ROW2& r) {
    return r.InterfaceLuid.Value == row->InterfaceLuid.Value && prefix_text(r.DestinationPrefix) == text;
  });
  if (it == g_routes.end()) return ERROR_NOT_FOUND;
  if (DWORD rc = tell_linux("route delete " + text)) return rc;
  g_routes.erase(it);
  return 0;
}

// ---- tables: the system's rows followed by the stand-in's ----

template <class Row>
bool of_family(const Row& row, ADDRESS_FAMILY family);
template <>
bool of_family(const MIB_UNICASTIPADDRESS_ROW& row, ADDRESS_FAMILY family) {
  return family == AF_UNSPEC || row.Address.si_family == family;
}
template <>
bool of_family(const MIB_IPFORWARD_ROW2& row, ADDRESS_FAMILY family) {
  return family == AF_UNSPEC || row.DestinationPrefix.Prefix.si_family == family;
}

template <class Table, class Row, class GetFn>
NETIO_STATUS merged_table(GetFn system_get, ADDRESS_FAMILY family, const std::vector<Row>& ours, Table** out) {
  Table* system = nullptr;
  if (system_get(family, &system) != 0) system = nullptr;
  std::vector<Row> rows;
  if (system) rows.assign(system->Table, system->Table + system->NumEntries);
  if (system) os::real_api().FreeMibTable(system);
  for (const auto& r : ours) {
    if (of_family(r, family)) rows.push_back(r);
  }
  auto* t = static_cast<Table*>(std::calloc(1, sizeof(Table) + rows.size() * sizeof(Row)));
  if (!t) return ERROR_NOT_ENOUGH_MEMORY;
  t->NumEntries = static_cast<ULONG>(rows.size());
  std::copy(rows.begin(), rows.end(), t->Table);
  g_tables.insert(t);
  *out = t;
  return 0;
}

NETIO_STATUS WINAPI get_address_table(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table) {
  std::lock_guard lk(g_mu);
  return merged_table(os::real_api().GetUnicastIpAddressTable, family, g_addresses, table);
}

NETIO_STATUS WINAPI get_route_table(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table) {
  std::lock_guard lk(g_mu);
  return merged_table(os::real_api().GetIpForwardTable2, family, g_routes, table);
}

VOID WINAPI free_table(PVOID memory) {
  {
    std::lock_guard lk(g_mu);
    if (g_tables.erase(memory)) {
      std::free(memory);
      return;
    }
  }
  os::real_api().FreeMibTable(memory);
}

// ---- DNS servers (the caller's guard lets only the adapter's GUID through) ----

DWORD WINAPI set_dns(GUID, const os::DnsInterfaceSettings* s) {
  if (s->Version != os::kDnsInterfaceSettingsVersion1 || !(s->Flags & os::kDnsSettingNameserver))
    return ERROR_INVALID_PARAMETER;
  const bool v6 = (s->Flags & os::kDnsSettingIpv6) != 0;
  const std::string text = s->NameServer ? wintun::from_wide(s->NameServer, 4096) : "";
  std::lock_guard lk(g_mu);
  return tell_linux(fmt::format("dns {} {}", v6 ? "v6" : "v4", text));
}

os::Api make_table() {
  os::Api api = os::real_api();
  api.ConvertInterfaceLuidToGuid = convert_luid_to_guid;
  api.InitializeIpInterfaceEntry = init_interface_entry;
  api.GetIpInterfaceEntry = get_interface_entry;
  api.SetIpInterfaceEntry = set_interface_entry;
  api.InitializeUnicastIpAddressEntry = init_address_entry;
  api.CreateUnicastIpAddressEntry = create_address;
  api.GetUnicastIpAddressTable = get_address_table;
  api.DeleteUnicastIpAddressEntry = delete_address;
  api.InitializeIpForwardEntry = init_forward_entry;
  api.CreateIpForwardEntry2 = create_route;
  api.GetIpForwardTable2 = get_route_table;
  api.DeleteIpForwardEntry2 = delete_route;
  api.FreeMibTable = free_table;
  api.SetInterfaceDnsSettings = set_dns;
  return api;
}

}  // namespace

const os::Api& ipconfig_api() {
  static const os::Api table = make_table();
  return table;
}

}  // namespace qv::standin
