/*
 * Binds the doctor's Windows checks to the system. The wintun signature check calls WinVerifyTrust
 * through a TrustApi table, so tests can substitute it. Each owner-table call wraps
 * GetExtendedUdpTable or GetExtendedTcpTable for one kOwnerTables entry. system_platform gathers
 * these, together with the system queries, into one Platform.
 */
#include "qv-diag/windows/doctor.h"

#include <iphlpapi.h>

#include <string>
#include <system_error>

#include "qv-diag/windows/host.h"

// Declared with a plain GUID* and LPVOID, so its address fits TrustApi::verify_trust as it stands.
extern "C" LONG WINAPI WinVerifyTrust(HWND window, GUID* action, LPVOID data);

namespace qv::doctor::windows {

TrustApi system_trust_api() { return TrustApi{&::WinVerifyTrust}; }

ipc::Check check_wintun_signature(const std::filesystem::path& program_folder, const TrustApi& api) {
  ipc::Check check{ipc::CheckId::Wintun, false, {}};
  // Without the program's folder the name alone would be looked for in the working folder.
  if (!program_folder.is_absolute()) return check;
  const std::filesystem::path path = program_folder / "wintun.dll";
  std::error_code ec;
  // A missing file, a folder of that name or a stat error fails the check before Windows is asked.
  // The error_code overload keeps is_regular_file from throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return check;

  // file must outlive both calls, because info holds only its pointer.
  const std::wstring file = path.wstring();
  TrustFileInfo info{};
  info.cbStruct = sizeof(TrustFileInfo);
  info.pcwszFilePath = file.c_str();
  TrustData data{};
  data.cbStruct = sizeof(TrustData);
  data.dwUIChoice = kUiNone;
  data.fdwRevocationChecks = kRevokeNone;
  data.dwUnionChoice = kChoiceFile;
  data.pFile = &info;
  data.dwStateAction = kStateVerify;
  GUID action = kGenericVerifyV2;
  const LONG verified = api.verify_trust(nullptr, &action, &data);
  // Releases the verification state; its result says nothing about the file.
  data.dwStateAction = kStateClose;
  api.verify_trust(nullptr, &action, &data);
  // Only a zero result from the verify call passes; any other status fails.
  check.ok = verified == 0;
  return check;
}

std::array<TableCall, 4> system_table_calls() {
  std::array<TableCall, 4> calls;
  // Entry i of the result calls for entry i of kOwnerTables.
  for (std::size_t i = 0; i < kOwnerTables.size(); ++i) {
    const OwnerTable& table = kOwnerTables[i];
    if (table.protocol == Protocol::Udp) {
      calls[i] = [&table](void* buffer, std::uint32_t* size) -> std::uint32_t {
        // size goes in as the buffer capacity and comes back as what Windows wrote or needs; the
        // DWORD copy bridges the two pointer types.
        DWORD n = *size;
        const DWORD r =
            GetExtendedUdpTable(buffer, &n, FALSE, table.family, static_cast<UDP_TABLE_CLASS>(table.table_class), 0);
        *size = n;
        return r;
      };
    } else {
      calls[i] = [&table](void* buffer, std::uint32_t* size) -> std::uint32_t {
        DWORD n = *size;
        const DWORD r =
            GetExtendedTcpTable(buffer, &n, FALSE, table.family, static_cast<TCP_TABLE_CLASS>(table.table_class), 0);
        *size = n;
        return r;
      };
    }
  }
  return calls;
}

ipc::Check read_port_tables() {
  const std::array<TableCall, 4> calls = system_table_calls();
  return judge_port_tables(read_tables(calls), GetCurrentProcessId(), system::windows::system_queries());
}

Platform system_platform() {
  Platform p;
  p.queries = system::windows::system_queries();
  // Wrapped in a lambda so the default system TrustApi argument is filled in.
  p.check_wintun_signature = [](const std::filesystem::path& folder) { return check_wintun_signature(folder); };
  p.read_port_tables = [] { return read_port_tables(); };
  return p;
}

}  // namespace qv::doctor::windows
