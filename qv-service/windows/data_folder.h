// The data folder ("C:\ProgramData\Quorvanta") and its `logs` and `health` folders, made the service's own
// before anything is written into them. Users may create folders in ProgramData, so the folder may have
// been made first by someone else, who could later swap a folder inside it for a junction and have the
// service (LocalSystem) write where they chose. Whether a folder was missing or already there, it ends up
// owned by SYSTEM (or Administrators) with the service's protected access rules; a folder that cannot be
// brought to that state, or that is a reparse point, is refused: nothing is written into it, and the
// service runs on without it (no log files, settings in memory, no history).
#pragma once

#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::windows::data {

// SYSTEM and Administrators full control, Users read and execute; nothing inherited from above.
inline constexpr std::string_view kFolderDacl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// What start-up made of the data folder; each reason says why a part is refused.
struct DataFolders {
  std::filesystem::path root;
  std::optional<std::string> refused;  // the data folder itself: nothing under it is used
  std::optional<std::string> logs_refused;
  std::optional<std::string> health_refused;
};

// The calls the folder checks make. The real table binds Windows; tests bind fakes for what Wine does not
// do (it keeps no owners or access rules and shows no reparse points on handles).
struct FolderApi {
  BOOL(WINAPI* create_directory)(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
  HANDLE(WINAPI* create_file)(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                              DWORD creation, DWORD flags, HANDLE template_file);
  BOOL(WINAPI* file_information)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
  BOOL(WINAPI* set_security)(HANDLE object, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor);
  DWORD(WINAPI* get_security)(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                              PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
};
FolderApi system_folder_api();

// Makes `folder` (whose parent is trusted) the service's own: creates it with the access rules when
// missing; then, opened without following a reparse point, it must be a folder, and gets SYSTEM (or, when
// that cannot be set, Administrators) as its owner and the protected access rules; the owner read back
// must be SYSTEM, Administrators or the user the service runs as. Nothing, or why it is refused.
std::optional<std::string> make_own(const std::filesystem::path& folder, const FolderApi& api = system_folder_api());

// The data folder, then its `logs` and `health` folders, each made the service's own; a refused data
// folder refuses both. Also makes every write under `data` refuse reparse points (log::io::set_write_root).
// Runs before logging is set up: tell the outcome with report() afterwards.
DataFolders prepare(const std::filesystem::path& data, const FolderApi& api = system_folder_api());

// One ERROR "not writing into {folder}: {reason}" for each refused folder (the data folder alone when it
// is refused).
void report(const DataFolders& folders);

}  // namespace qv::windows::data
