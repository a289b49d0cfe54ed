// The doctor's Windows checks: the Authenticode signature of wintun.dll and the socket owner tables,
// and the platform table that binds a doctor run to this computer.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "qv-diag/doctor.h"
#include "qv-diag/port_tables.h"

namespace qv::doctor::windows {

// WinVerifyTrust's file record and its request record as Windows lays them out (MinGW's request record
// lacks the last member).
struct TrustFileInfo {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
};
struct TrustData {
  DWORD cbStruct;
  void* pPolicyCallbackData;
  void* pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  TrustFileInfo* pFile;
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
};
static_assert(sizeof(TrustFileInfo) == 32);
static_assert(offsetof(TrustFileInfo, pcwszFilePath) == 8 && offsetof(TrustFileInfo, pgKnownSubject) == 24);
static_assert(sizeof(TrustData) == 88);
static_assert(offsetof(TrustData, dwUIChoice) == 24 && offsetof(TrustData, dwUnionChoice) == 32);
static_assert(offsetof(TrustData, pFile) == 40 && offsetof(TrustData, dwStateAction) == 48);
static_assert(offsetof(TrustData, hWVTStateData) == 56 && offsetof(TrustData, dwProvFlags) == 72);
static_assert(offsetof(TrustData, pSignatureSettings) == 80);

inline constexpr DWORD kUiNone = 2;
inline constexpr DWORD kRevokeNone = 0;
inline constexpr DWORD kChoiceFile = 1;
inline constexpr DWORD kStateVerify = 1;
inline constexpr DWORD kStateClose = 2;
// WINTRUST_ACTION_GENERIC_VERIFY_V2.
inline constexpr GUID kGenericVerifyV2 = {0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

// The signature check's one system call; tests bind a fake.
struct TrustApi {
  LONG(WINAPI* verify_trust)(HWND window, GUID* action, void* data);
};
TrustApi system_trust_api();

// The wintun check: "wintun.dll" in `program_folder` is a regular file and WinVerifyTrust accepts it; an
// empty (or relative) folder fails it unasked.
ipc::Check check_wintun_signature(const std::filesystem::path& program_folder,
                                  const TrustApi& api = system_trust_api());

// GetExtendedUdpTable and GetExtendedTcpTable for the four owner tables, in their order.
std::array<TableCall, 4> system_table_calls();

// The dns check from this computer's owner tables.
ipc::Check read_port_tables();

// The doctor's platform bound to this computer.
Platform system_platform();

}  // namespace qv::doctor::windows
