#include "testing/tunnel-fakes/fake_os.h"

#include <ws2tcpip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <thread>
#include <utility>

#include "qv-tunnel/windows/wide.h"

namespace qv::fake {

namespace {

std::string prefix_text(const IP_ADDRESS_PREFIX& p) {
  return fmt::format("{}/{}", address_text(p.Prefix), p.PrefixLength);
}

bool same_address(const SOCKADDR_INET& a, const SOCKADDR_INET& b) { return address_text(a) == address_text(b); }

HANDLE const kEngine = reinterpret_cast<HANDLE>(0x5151);
HANDLE const kNotification = reinterpret_cast<HANDLE>(0x6161);

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A table as IP Helper hands it out: one allocation, freed by FreeMibTable, holding a copy of `rows`.
template <class Table, class Row>
DWORD hand_out(const char* function, const std::vector<Row>& rows, Table** out) {
  auto& f = os();
  if (DWORD rc = f.scripted(function)) return rc;
  auto* t = static_cast<Table*>(std::calloc(1, sizeof(Table) + rows.size() * sizeof(Row)));
  t->NumEntries = static_cast<ULONG>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) t->Table[i] = rows[i];
  *out = t;
  return 0;
}

// Removes the row of the same interface that `same` matches; ERROR_NOT_FOUND when there is none.
template <class Row, class Same>
DWORD erase_row(std::vector<Row>& rows, const Row& row, Same same) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
    return r.InterfaceLuid.Value == row.InterfaceLuid.Value && same(r, row);
  });
  if (it == rows.end()) return ERROR_NOT_FOUND;
  rows.erase(it);
  return 0;
}

// ---- IP Helper ----

NETIO_STATUS WINAPI convert_luid_to_guid(const NET_LUID* luid, GUID* guid) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("ConvertInterfaceLuidToGuid")) return rc;
  if (auto it = f.guids.find(luid->Value); it != f.guids.end()) {
    *guid = it->second;
    return 0;
  }
  if (luid->Value == 0 || !f.default_guid) return ERROR_INVALID_PARAMETER;
  *guid = *f.default_guid;
  return 0;
}

VOID WINAPI init_interface_entry(PMIB_IPINTERFACE_ROW row) {
  std::memset(row, 0, sizeof *row);
  row->UseAutomaticMetric = TRUE;
  row->NlMtu = 1280;
  row->SitePrefixLength = 64;
  row->DadTransmits = 1;
  row->RouterDiscoveryBehavior = RouterDiscoveryEnabled;
}

NETIO_STATUS WINAPI get_interface_entry(PMIB_IPINTERFACE_ROW row) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("GetIpInterfaceEntry", row->Family == AF_INET ? "v4" : "v6")) return rc;
  if (f.interface_entry_luid) row->InterfaceLuid.Value = *f.interface_entry_luid;
  row->Metric = 25;
  return 0;
}

NETIO_STATUS WINAPI set_interface_entry(PMIB_IPINTERFACE_ROW row) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  return f.scripted(
      "SetIpInterfaceEntry",
      fmt::format("{} metric={} auto={} mtu={} rd={} dad={} site={}", row->Family == AF_INET ? "v4" : "v6", row->Metric,
                  row->UseAutomaticMetric ? 1 : 0, row->NlMtu, static_cast<int>(row->RouterDiscoveryBehavior),
                  row->DadTransmits, row->SitePrefixLength));
}

VOID WINAPI init_address_entry(PMIB_UNICASTIPADDRESS_ROW row) {
  std::memset(row, 0, sizeof *row);
  row->PrefixOrigin = IpPrefixOriginManual;
  row->SuffixOrigin = IpSuffixOriginManual;
  row->ValidLifetime = 0xFFFFFFFF;
  row->PreferredLifetime = 0xFFFFFFFF;
}

NETIO_STATUS WINAPI create_address(const MIB_UNICASTIPADDRESS_ROW* row) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  std::string text = fmt::format("{}/{}", address_text(row->Address), row->OnLinkPrefixLength);
  if (DWORD rc = f.scripted("CreateUnicastIpAddressEntry", text)) return rc;
  for (const auto& r : f.address_rows) {
    if (same_address(r.Address, row->Address)) return ERROR_OBJECT_ALREADY_EXISTS;
  }
  f.address_rows.push_back(*row);
  return 0;
}

NETIO_STATUS WINAPI get_address_table(ADDRESS_FAMILY, PMIB_UNICASTIPADDRESS_TABLE* table) {
  std::lock_guard lk(os().mu);
  return hand_out("GetUnicastIpAddressTable", os().address_rows, table);
}

NETIO_STATUS WINAPI delete_address(const MIB_UNICASTIPADDRESS_ROW* row) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("DeleteUnicastIpAddressEntry", address_text(row->Address))) return rc;
  return erase_row(f.address_rows, *row,
                   [](const auto& x, const auto& y) { return same_address(x.Address, y.Address); });
}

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

// Windows records a route that a program adds as a network-management route (MIB_IPPROTO_NETMGMT).
NETIO_STATUS WINAPI create_route(const MIB_IPFORWARD_ROW2* row) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("CreateIpForwardEntry2", prefix_text(row->DestinationPrefix))) return rc;
  MIB_IPFORWARD_ROW2 recorded = *row;
  recorded.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  f.route_rows.push_back(recorded);
  return 0;
}

NETIO_STATUS WINAPI get_route_table(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2* table) {
  std::lock_guard lk(os().mu);
  return hand_out("GetIpForwardTable2", os().route_rows, table);
}

NETIO_STATUS WINAPI delete_route(const MIB_IPFORWARD_ROW2* row) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  std::string text = prefix_text(row->DestinationPrefix);
  if (DWORD rc = f.scripted("DeleteIpForwardEntry2", text)) return rc;
  return erase_row(f.route_rows, *row,
                   [&](const auto& x, const auto&) { return prefix_text(x.DestinationPrefix) == text; });
}

VOID WINAPI free_table(PVOID memory) {
  {
    std::lock_guard lk(os().mu);
    os().scripted("FreeMibTable");
  }
  std::free(memory);
}

DWORD WINAPI set_dns(GUID guid, const os::DnsInterfaceSettings* s) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  bool v6 = (s->Flags & os::kDnsSettingIpv6) != 0;
  std::string text = s->NameServer ? wintun::from_wide(s->NameServer, 4096) : "";
  std::string detail = fmt::format("{} {}", v6 ? "v6" : "v4", text);
  if (s->Version != os::kDnsInterfaceSettingsVersion1 ||
      (s->Flags & ~os::kDnsSettingIpv6) != os::kDnsSettingNameserver || s->Domain || s->SearchList ||
      s->ProfileNameServer || s->RegistrationEnabled || s->EnableLLMNR) {
    detail += " (unexpected settings)";
  }
  if (!f.default_guid || !same_guid(guid, *f.default_guid)) detail += " (other GUID)";
  if (DWORD rc = f.scripted("SetInterfaceDnsSettings", detail)) return rc;
  (v6 ? f.dns_v6 : f.dns_v4) = text;
  return 0;
}

NETIO_STATUS WINAPI get_if_table(PMIB_IF_TABLE2* table) {
  std::lock_guard lk(os().mu);
  if (auto hook = std::exchange(os().on_if_table, nullptr)) hook();
  return hand_out("GetIfTable2", os().if_table, table);
}

NETIO_STATUS WINAPI notify_change(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK cb, PVOID context,
                                  BOOLEAN initial, HANDLE* handle) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("NotifyIpInterfaceChange", fmt::format("family={} initial={}", family, initial ? 1 : 0)))
    return rc;
  f.callback = cb;
  f.callback_context = context;
  *handle = kNotification;
  return 0;
}

NETIO_STATUS WINAPI cancel_notify(HANDLE handle) {
  auto& f = os();
  std::unique_lock lk(f.mu);
  if (DWORD rc = f.scripted("CancelMibChangeNotify2")) return rc;
  if (handle != kNotification) return ERROR_INVALID_HANDLE;
  // Like the system: no new callback starts, and the call waits for those that run.
  f.callback = nullptr;
  f.idle.wait(lk, [&] { return f.in_flight == 0; });
  f.callback_context = nullptr;
  return 0;
}

// ---- Filtering platform ----

DWORD WINAPI engine_open(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* identity,
                         const FWPM_SESSION0* session, HANDLE* engine) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  std::string detail =
      fmt::format("{} flags={} authn={}", wintun::from_wide(session->displayData.name, 256), session->flags, authn);
  if (server || identity) detail += " (unexpected)";
  if (DWORD rc = f.scripted("FwpmEngineOpen0", detail)) return rc;
  f.open = true;
  f.filter_rows.clear();
  *engine = kEngine;
  return 0;
}

DWORD WINAPI engine_close(HANDLE) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("FwpmEngineClose0")) return rc;
  f.open = false;
  f.in_transaction = false;
  f.filter_rows.clear();  // a dynamic session takes everything with it
  return 0;
}

DWORD WINAPI txn_begin(HANDLE, UINT32) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("FwpmTransactionBegin0")) return rc;
  f.in_transaction = true;
  return 0;
}

DWORD WINAPI txn_commit(HANDLE) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("FwpmTransactionCommit0")) return rc;
  for (auto& r : f.filter_rows) r.committed = true;
  f.in_transaction = false;
  return 0;
}

DWORD WINAPI txn_abort(HANDLE) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("FwpmTransactionAbort0")) return rc;
  std::erase_if(f.filter_rows, [](const FakeOs::FilterRow& r) { return !r.committed; });
  f.in_transaction = false;
  return 0;
}

DWORD WINAPI sublayer_add(HANDLE, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  return f.scripted("FwpmSubLayerAdd0",
                    fmt::format("{} weight={}", wintun::from_wide(s->displayData.name, 256), s->weight));
}

DWORD WINAPI filter_add(HANDLE, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR, UINT64* id) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  Filter out;
  out.name = wintun::from_wide(filter->displayData.name, 256);
  out.v6 = same_guid(filter->layerKey, os::kLayerAleAuthConnectV6);
  out.weight = filter->weight.type == FWP_UINT8 ? filter->weight.uint8 : 0xFF;
  out.action = filter->action.type;
  out.flags = filter->flags;
  for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
    const auto& c = filter->filterCondition[i];
    if (same_guid(c.fieldKey, os::kConditionIpLocalInterface) && c.conditionValue.type == FWP_UINT64) {
      out.interface_luid = *c.conditionValue.uint64;
    }
  }
  std::string luid = out.interface_luid ? fmt::format(" {:#x}", *out.interface_luid) : "";
  if (DWORD rc = f.scripted("FwpmFilterAdd0", fmt::format("{} {}{}", out.v6 ? "v6" : "v4", out.name, luid))) return rc;
  *id = f.next_filter_id++;
  f.filter_rows.push_back({*id, out, !f.in_transaction});
  return 0;
}

DWORD WINAPI filter_delete(HANDLE, UINT64 id) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("FwpmFilterDeleteById0", std::to_string(id))) return rc;
  auto n = std::erase_if(f.filter_rows, [id](const FakeOs::FilterRow& r) { return r.id == id; });
  return n ? 0 : FWP_E_FILTER_NOT_FOUND;
}

// ---- RAS ----

DWORD WINAPI ras_enum(os::RasConnW* conns, DWORD* bytes, DWORD* count) {
  auto& f = os();
  std::lock_guard lk(f.mu);
  if (DWORD rc = f.scripted("RasEnumConnectionsW", std::to_string(*bytes))) return rc;
  if (f.ras_script) return f.ras_script(conns, bytes, count);
  DWORD needed = static_cast<DWORD>(f.ras_entries.size()) * os::kRasConnSize;
  if (*bytes < needed) {
    *bytes = needed;
    *count = 0;
    return os::kErrorBufferTooSmall;
  }
  for (std::size_t i = 0; i < f.ras_entries.size(); ++i) {
    wcsncpy(conns[i].szEntryName, f.ras_entries[i].entry_name.c_str(), 256);
    wcsncpy(conns[i].szDeviceType, f.ras_entries[i].device_type.c_str(), 16);
  }
  *count = static_cast<DWORD>(f.ras_entries.size());
  return 0;
}

const os::Api kFake = {
    .ConvertInterfaceLuidToGuid = convert_luid_to_guid,
    .InitializeIpInterfaceEntry = init_interface_entry,
    .GetIpInterfaceEntry = get_interface_entry,
    .SetIpInterfaceEntry = set_interface_entry,
    .InitializeUnicastIpAddressEntry = init_address_entry,
    .CreateUnicastIpAddressEntry = create_address,
    .GetUnicastIpAddressTable = get_address_table,
    .DeleteUnicastIpAddressEntry = delete_address,
    .InitializeIpForwardEntry = init_forward_entry,
    .CreateIpForwardEntry2 = create_route,
    .GetIpForwardTable2 = get_route_table,
    .DeleteIpForwardEntry2 = delete_route,
    .FreeMibTable = free_table,
    .SetInterfaceDnsSettings = set_dns,
    .GetIfTable2 = get_if_table,
    .NotifyIpInterfaceChange = notify_change,
    .CancelMibChangeNotify2 = cancel_notify,
    .FwpmEngineOpen0 = engine_open,
    .FwpmEngineClose0 = engine_close,
    .FwpmTransactionBegin0 = txn_begin,
    .FwpmTransactionCommit0 = txn_commit,
    .FwpmTransactionAbort0 = txn_abort,
    .FwpmSubLayerAdd0 = sublayer_add,
    .FwpmFilterAdd0 = filter_add,
    .FwpmFilterDeleteById0 = filter_delete,
    .RasEnumConnectionsW = ras_enum,
};

}  // namespace

std::string address_text(const SOCKADDR_INET& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.si_family == AF_INET) {
    inet_ntop(AF_INET, &a.Ipv4.sin_addr, buf, sizeof buf);
  } else if (a.si_family == AF_INET6) {
    inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, buf, sizeof buf);
  } else {
    return "?";
  }
  return buf;
}

FakeOs::FakeOs() { reset(); }

void FakeOs::reset() {
  join_callbacks();
  std::lock_guard lk(mu);
  calls_.clear();
  errors_.clear();
  always_.clear();
  guids.clear();
  default_guid.reset();
  interface_entry_luid.reset();
  if_table.clear();
  ras_entries.clear();
  ras_script = nullptr;
  before_callback = nullptr;
  on_if_table = nullptr;
  route_rows.clear();
  address_rows.clear();
  dns_v4.clear();
  dns_v6.clear();
  filter_rows.clear();
  open = false;
  in_transaction = false;
  callback = nullptr;
  callback_context = nullptr;
}

void FakeOs::fail(const std::string& function, DWORD code, int times) {
  std::lock_guard lk(mu);
  for (int i = 0; i < times; ++i) errors_[function].push_back(code);
}

void FakeOs::fail_always(const std::string& function, DWORD code) {
  std::lock_guard lk(mu);
  always_[function] = code;
}

DWORD FakeOs::scripted(const std::string& function, const std::string& detail) {
  calls_.push_back(detail.empty() ? function : function + " " + detail);
  if (auto it = errors_.find(function); it != errors_.end() && !it->second.empty()) {
    DWORD code = it->second.front();
    it->second.pop_front();
    return code;
  }
  if (auto it = always_.find(function); it != always_.end()) return it->second;
  return 0;
}

std::vector<std::string> FakeOs::calls() {
  std::lock_guard lk(mu);
  return calls_;
}

int FakeOs::count(const std::string& function) {
  std::lock_guard lk(mu);
  int n = 0;
  for (const auto& c : calls_) {
    if (c == function || c.starts_with(function + " ")) ++n;
  }
  return n;
}

std::vector<std::string> FakeOs::routes() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& r : route_rows) out.push_back(prefix_text(r.DestinationPrefix));
  return out;
}

std::vector<std::string> FakeOs::addresses() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& r : address_rows) out.push_back(fmt::format("{}/{}", address_text(r.Address), r.OnLinkPrefixLength));
  return out;
}

std::string FakeOs::dns(bool v6) {
  std::lock_guard lk(mu);
  return v6 ? dns_v6 : dns_v4;
}

std::vector<Filter> FakeOs::filters() {
  std::lock_guard lk(mu);
  std::vector<Filter> out;
  for (const auto& r : filter_rows) {
    if (r.committed) out.push_back(r.filter);
  }
  return out;
}

bool FakeOs::engine_open() {
  std::lock_guard lk(mu);
  return open;
}

bool FakeOs::notification_registered() {
  std::lock_guard lk(mu);
  return callback != nullptr;
}

void FakeOs::fire_interface_change_async() {
  std::lock_guard lk(mu);
  callback_threads.push_back(new std::thread([this] {
    PIPINTERFACE_CHANGE_CALLBACK cb;
    void* ctx;
    std::function<void()> before;
    {
      std::lock_guard lk(mu);
      if (!callback) return;
      cb = callback;
      ctx = callback_context;
      before = before_callback;
      ++in_flight;
    }
    if (before) before();
    MIB_IPINTERFACE_ROW row{};
    cb(ctx, &row, MibParameterNotification);
    std::lock_guard lk(mu);
    --in_flight;
    idle.notify_all();
  }));
}

void FakeOs::fire_interface_change() {
  fire_interface_change_async();
  join_callbacks();
}

void FakeOs::join_callbacks() {
  std::vector<std::thread*> threads;
  {
    std::lock_guard lk(mu);
    threads.swap(callback_threads);
  }
  for (auto* t : threads) {
    t->join();
    delete t;
  }
}

FakeOs& os() {
  static FakeOs fake;
  return fake;
}

const os::Api& api() { return kFake; }

MIB_IF_ROW2 if_row(std::uint64_t luid, ULONG type, const std::wstring& alias, bool hardware, bool filter,
                   NDIS_PHYSICAL_MEDIUM medium, IF_OPER_STATUS status) {
  MIB_IF_ROW2 row;
  std::memset(&row, 0, sizeof row);
  row.InterfaceLuid.Value = luid;
  row.Type = type;
  wcsncpy(row.Alias, alias.c_str(), IF_MAX_STRING_SIZE);
  row.InterfaceAndOperStatusFlags.HardwareInterface = hardware;
  row.InterfaceAndOperStatusFlags.FilterInterface = filter;
  row.PhysicalMediumType = medium;
  row.OperStatus = status;
  return row;
}

}  // namespace qv::fake
