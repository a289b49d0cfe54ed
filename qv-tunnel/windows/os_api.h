// The operating-system calls of the tunnel backend that must be replaceable: IP Helper writes, the
// DNS settings call, the filtering platform, RAS and the interface-change notification (some of which
// only exist on newer Windows, and which a test machine must not touch). The backend calls them
// through this table; `os::real_api()` binds the system's functions, tests bind fakes.
#pragma once

#include <string>

#include "qv-netstack/io_error.h"
#include "qv-tunnel/windows/os_types.h"

namespace qv::os {

struct Api {
  // IP Helper: interface identity and settings.
  NETIO_STATUS(WINAPI* ConvertInterfaceLuidToGuid)(const NET_LUID* luid, GUID* guid);
  VOID(WINAPI* InitializeIpInterfaceEntry)(PMIB_IPINTERFACE_ROW row);
  NETIO_STATUS(WINAPI* GetIpInterfaceEntry)(PMIB_IPINTERFACE_ROW row);
  NETIO_STATUS(WINAPI* SetIpInterfaceEntry)(PMIB_IPINTERFACE_ROW row);
  // Addresses.
  VOID(WINAPI* InitializeUnicastIpAddressEntry)(PMIB_UNICASTIPADDRESS_ROW row);
  NETIO_STATUS(WINAPI* CreateUnicastIpAddressEntry)(const MIB_UNICASTIPADDRESS_ROW* row);
  NETIO_STATUS(WINAPI* GetUnicastIpAddressTable)(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table);
  NETIO_STATUS(WINAPI* DeleteUnicastIpAddressEntry)(const MIB_UNICASTIPADDRESS_ROW* row);
  // Routes.
  VOID(WINAPI* InitializeIpForwardEntry)(PMIB_IPFORWARD_ROW2 row);
  NETIO_STATUS(WINAPI* CreateIpForwardEntry2)(const MIB_IPFORWARD_ROW2* row);
  NETIO_STATUS(WINAPI* GetIpForwardTable2)(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table);
  NETIO_STATUS(WINAPI* DeleteIpForwardEntry2)(const MIB_IPFORWARD_ROW2* row);
  VOID(WINAPI* FreeMibTable)(PVOID memory);
  // DNS servers; absent before Windows 10 2004 (the real table then reports ERROR_PROC_NOT_FOUND).
  SetInterfaceDnsSettingsFn SetInterfaceDnsSettings;
  // Interface table and change notification.
  NETIO_STATUS(WINAPI* GetIfTable2)(PMIB_IF_TABLE2* table);
  NETIO_STATUS(WINAPI* NotifyIpInterfaceChange)
  (ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, PVOID context, BOOLEAN initial, HANDLE* handle);
  NETIO_STATUS(WINAPI* CancelMibChangeNotify2)(HANDLE handle);
  // Filtering platform.
  DWORD(WINAPI* FwpmEngineOpen0)
  (const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* identity, const FWPM_SESSION0* session,
   HANDLE* engine);
  DWORD(WINAPI* FwpmEngineClose0)(HANDLE engine);
  DWORD(WINAPI* FwpmTransactionBegin0)(HANDLE engine, UINT32 flags);
  DWORD(WINAPI* FwpmTransactionCommit0)(HANDLE engine);
  DWORD(WINAPI* FwpmTransactionAbort0)(HANDLE engine);
  DWORD(WINAPI* FwpmSubLayerAdd0)(HANDLE engine, const FWPM_SUBLAYER0* sublayer, PSECURITY_DESCRIPTOR sd);
  DWORD(WINAPI* FwpmFilterAdd0)(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id);
  DWORD(WINAPI* FwpmFilterDeleteById0)(HANDLE engine, UINT64 id);
  // Remote Access Service.
  RasEnumConnectionsWFn RasEnumConnectionsW;
};

// The table bound to the operating system.
const Api& real_api();

// The system's text for an error code (without a trailing line break).
std::string system_message(DWORD code);
// An IoError for an OS error code: a code of the form 0x8007xxxx is reduced to its low 16 bits.
IoError os_error(DWORD code);
// The calling thread's last error as an IoError.
IoError last_os_error();

}  // namespace qv::os
