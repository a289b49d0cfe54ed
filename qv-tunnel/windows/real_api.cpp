// The table bound to the operating system. Only the shipped service refers to it, so test programs,
// which bind fakes, never import these functions.
#include "qv-tunnel/windows/os_api.h"

#include <ras.h>

namespace qv::os {

namespace {

// SetInterfaceDnsSettings exists from Windows 10 2004 on; it is looked up at run time so that the
// service still starts on older systems and reports the missing function as an error.
DWORD WINAPI set_interface_dns_settings(GUID guid, const DnsInterfaceSettings* settings) {
  static const SetInterfaceDnsSettingsFn fn = [] {
    HMODULE m = GetModuleHandleW(L"iphlpapi.dll");
    if (!m) m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<SetInterfaceDnsSettingsFn>(
                   reinterpret_cast<void*>(GetProcAddress(m, "SetInterfaceDnsSettings")))
             : nullptr;
  }();
  if (!fn) return ERROR_PROC_NOT_FOUND;
  return fn(guid, settings);
}

DWORD WINAPI ras_enum_connections(RasConnW* connections, DWORD* bytes, DWORD* count) {
  // Our RasConnW is the system's RASCONNW; MinGW declares a shorter one.
  return ::RasEnumConnectionsW(reinterpret_cast<LPRASCONNW>(connections), bytes, count);
}

const Api kReal = {
    .ConvertInterfaceLuidToGuid = ::ConvertInterfaceLuidToGuid,
    .InitializeIpInterfaceEntry = ::InitializeIpInterfaceEntry,
    .GetIpInterfaceEntry = ::GetIpInterfaceEntry,
    .SetIpInterfaceEntry = ::SetIpInterfaceEntry,
    .InitializeUnicastIpAddressEntry = ::InitializeUnicastIpAddressEntry,
    .CreateUnicastIpAddressEntry = ::CreateUnicastIpAddressEntry,
    .GetUnicastIpAddressTable = ::GetUnicastIpAddressTable,
    .DeleteUnicastIpAddressEntry = ::DeleteUnicastIpAddressEntry,
    .InitializeIpForwardEntry = ::InitializeIpForwardEntry,
    .CreateIpForwardEntry2 = ::CreateIpForwardEntry2,
    .GetIpForwardTable2 = ::GetIpForwardTable2,
    .DeleteIpForwardEntry2 = ::DeleteIpForwardEntry2,
    .FreeMibTable = ::FreeMibTable,
    .SetInterfaceDnsSettings = set_interface_dns_settings,
    .GetIfTable2 = ::GetIfTable2,
    .NotifyIpInterfaceChange = ::NotifyIpInterfaceChange,
    .CancelMibChangeNotify2 = ::CancelMibChangeNotify2,
    .FwpmEngineOpen0 = ::FwpmEngineOpen0,
    .FwpmEngineClose0 = ::FwpmEngineClose0,
    .FwpmTransactionBegin0 = ::FwpmTransactionBegin0,
    .FwpmTransactionCommit0 = ::FwpmTransactionCommit0,
    .FwpmTransactionAbort0 = ::FwpmTransactionAbort0,
    .FwpmSubLayerAdd0 = ::FwpmSubLayerAdd0,
    .FwpmFilterAdd0 = ::FwpmFilterAdd0,
    .FwpmFilterDeleteById0 = ::FwpmFilterDeleteById0,
    .RasEnumConnectionsW = ras_enum_connections,
};

}  // namespace

const Api& real_api() { return kReal; }

}  // namespace qv::os
