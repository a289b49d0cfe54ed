// Layouts the operating system defines that the MinGW headers lack or get wrong, declared here once and
// pinned to the sizes and offsets Windows uses (x64): the DNS interface settings of
// SetInterfaceDnsSettings, the filtering platform's layer and condition keys and flags, and RASCONNW.
#pragma once

// The system headers depend on this order.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <fwpmu.h>
// clang-format on

#include <cstddef>
#include <cstdint>

namespace qv::os {

// ---- DNS interface settings (iphlpapi, Windows 10 2004 and later) ----

inline constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
inline constexpr ULONG64 kDnsSettingIpv6 = 0x1;
inline constexpr ULONG64 kDnsSettingNameserver = 0x2;

struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
static_assert(sizeof(DnsInterfaceSettings) == 64);
static_assert(offsetof(DnsInterfaceSettings, Version) == 0);
static_assert(offsetof(DnsInterfaceSettings, Flags) == 8);
static_assert(offsetof(DnsInterfaceSettings, Domain) == 16);
static_assert(offsetof(DnsInterfaceSettings, NameServer) == 24);
static_assert(offsetof(DnsInterfaceSettings, SearchList) == 32);
static_assert(offsetof(DnsInterfaceSettings, RegistrationEnabled) == 40);
static_assert(offsetof(DnsInterfaceSettings, QueryAdapterName) == 52);
static_assert(offsetof(DnsInterfaceSettings, ProfileNameServer) == 56);

using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID interface_guid, const DnsInterfaceSettings* settings);

// ---- Remote Access Service ----

// RASCONNW as Windows lays it out: 4-byte packing, with the correlation id at the end (MinGW's stops
// before it and is 16 bytes short).
#pragma pack(push, 4)
struct RasConnW {
  DWORD dwSize;
  HANDLE hrasconn;
  WCHAR szEntryName[257];
  WCHAR szDeviceType[17];
  WCHAR szDeviceName[129];
  WCHAR szPhonebook[260];
  DWORD dwSubEntry;
  GUID guidEntry;
  DWORD dwFlags;
  LUID luid;
  GUID guidCorrelationId;
};
#pragma pack(pop)
static_assert(sizeof(RasConnW) == 1388);
static_assert(offsetof(RasConnW, hrasconn) == 4);
static_assert(offsetof(RasConnW, szEntryName) == 12);
static_assert(offsetof(RasConnW, szDeviceType) == 526);
static_assert(offsetof(RasConnW, szDeviceName) == 560);
static_assert(offsetof(RasConnW, szPhonebook) == 818);
static_assert(offsetof(RasConnW, dwSubEntry) == 1340);
static_assert(offsetof(RasConnW, guidEntry) == 1344);
static_assert(offsetof(RasConnW, dwFlags) == 1360);
static_assert(offsetof(RasConnW, luid) == 1364);
static_assert(offsetof(RasConnW, guidCorrelationId) == 1372);

inline constexpr DWORD kRasConnSize = sizeof(RasConnW);
inline constexpr DWORD kErrorBufferTooSmall = 603;  // the RAS error asking for a larger buffer

using RasEnumConnectionsWFn = DWORD(WINAPI*)(RasConnW* connections, DWORD* bytes, DWORD* count);

// ---- Windows Filtering Platform ----

inline constexpr UINT32 kFwpmSessionFlagDynamic = 0x00000001;
inline constexpr UINT32 kFwpmFilterFlagClearActionRight = 0x00000008;
inline constexpr UINT32 kFwpConditionFlagIsLoopback = 0x00000001;
inline constexpr UINT32 kFwpActionFlagTerminating = 0x00001000;
inline constexpr UINT32 kFwpActionBlock = 0x1 | kFwpActionFlagTerminating;
inline constexpr UINT32 kFwpActionPermit = 0x2 | kFwpActionFlagTerminating;
inline constexpr UINT32 kRpcAuthnWinnt = 10;

// Layer and condition keys.
inline constexpr GUID kLayerAleAuthConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID kLayerAleAuthConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr GUID kConditionIpLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
inline constexpr GUID kConditionIpRemotePort = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
inline constexpr GUID kConditionInterfaceType = {
    0xdaf8cd14, 0xe09e, 0x4c93, {0xa5, 0xae, 0xc5, 0xc1, 0x3b, 0x73, 0xff, 0xca}};

// The filtering platform's records are taken from MinGW's headers, which match Windows; pinned here so
// that a header change cannot move them.
static_assert(sizeof(FWPM_DISPLAY_DATA0) == 16);
static_assert(sizeof(FWP_VALUE0) == 16);
static_assert(sizeof(FWP_CONDITION_VALUE0) == 16);
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40);
static_assert(offsetof(FWPM_FILTER_CONDITION0, matchType) == 16);
static_assert(offsetof(FWPM_FILTER_CONDITION0, conditionValue) == 24);
static_assert(sizeof(FWPM_ACTION0) == 20);
static_assert(sizeof(FWPM_FILTER0) == 200);
static_assert(offsetof(FWPM_FILTER0, displayData) == 16);
static_assert(offsetof(FWPM_FILTER0, flags) == 32);
static_assert(offsetof(FWPM_FILTER0, providerKey) == 40);
static_assert(offsetof(FWPM_FILTER0, layerKey) == 64);
static_assert(offsetof(FWPM_FILTER0, subLayerKey) == 80);
static_assert(offsetof(FWPM_FILTER0, weight) == 96);
static_assert(offsetof(FWPM_FILTER0, numFilterConditions) == 112);
static_assert(offsetof(FWPM_FILTER0, filterCondition) == 120);
static_assert(offsetof(FWPM_FILTER0, action) == 128);
static_assert(offsetof(FWPM_FILTER0, filterId) == 176);
static_assert(sizeof(FWPM_SUBLAYER0) == 72);
static_assert(offsetof(FWPM_SUBLAYER0, weight) == 64);
static_assert(sizeof(FWPM_SESSION0) == 72);
static_assert(offsetof(FWPM_SESSION0, flags) == 32);
static_assert(offsetof(FWPM_SESSION0, txnWaitTimeoutInMSec) == 36);

}  // namespace qv::os
