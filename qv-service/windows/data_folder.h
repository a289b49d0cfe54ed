// The data folder ("C:\ProgramData\Quorvanta") and its `logs` and `health` folders, made the service's own
// before anything is written into them. Users may create folders in ProgramData, so the folder may have
// been made first by someone else, who would keep the handles they opened before, and whose files inside
// keep their owner and rules; and a folder an installer or an administrator made keeps ProgramData's
// inherited rules, under which any user may put files in it. Such a folder (owned by anyone but SYSTEM,
// Administrators or the user the service runs as, or with rules that let anyone else write in it), and a
// reparse point or a file in its place, is never adopted: it is moved aside whole, not followed, and a
// fresh folder made, first with rules for SYSTEM and Administrators alone. Each folder in use is then held
// open with data access and without delete sharing, for the whole run, so none can be renamed, deleted or
// replaced meanwhile, and given the service's protected access rules through that handle. A folder that
// cannot be brought to that state is refused: nothing is written into it, and the service runs on without
// it (no log files, settings in memory, no history).
#pragma once

#include <aclapi.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/data_files.h"

namespace qv::windows::data {

// SYSTEM and Administrators full control; nothing inherited from above. Users keep only what takes no part
// in sharing (reading the attributes and the rules, synchronising): any data access (reading, listing,
// passing through) would let a user open a folder or file sharing nothing, and so keep the service out of
// its own files. Users reach what they need through the pipe.
inline constexpr std::string_view kFolderDacl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x120080;;;BU)";
// The same for a file already in a folder (made before the folder had these rules); files made later
// inherit them.
inline constexpr std::string_view kFileDacl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x120080;;;BU)";
// What a fresh folder is made with: SYSTEM and Administrators alone, so that no user can open it (and keep
// the service's hold out) before it is held.
inline constexpr std::string_view kCreationDacl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// What start-up made of the data folder; each reason says why a part is refused. Lives for the whole run:
// it holds the folders in use open.
struct DataFolders {
  std::filesystem::path root;
  std::optional<std::string> refused;  // the data folder itself: nothing under it is used
  std::optional<std::string> logs_refused;
  std::optional<std::string> health_refused;
  std::vector<std::string> moved_aside;  // "moved {folder} aside to {name}: {why}", one per folder replaced
  std::vector<data_files::Handle> held;  // the folders in use, open with data access, without delete sharing
};

// The calls the folder checks and their report make. The real table binds Windows; tests bind fakes for
// what Wine does not do (it keeps no owners or access rules, shows no reparse points on handles and has no
// event log).
struct FolderApi {
  BOOL(WINAPI* create_directory)(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
  HANDLE(WINAPI* create_file)
  (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes, DWORD creation, DWORD flags,
   HANDLE template_file);
  BOOL(WINAPI* file_information)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
  BOOL(WINAPI* set_security)(HANDLE object, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor);
  DWORD(WINAPI* get_security)
  (HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
   PSECURITY_DESCRIPTOR* descriptor);
  // The move aside: a rename through the handle (FileRenameInfo).
  BOOL(WINAPI* set_file_information)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS what, LPVOID info, DWORD size);
  HANDLE(WINAPI* register_event_source)(LPCWSTR server, LPCWSTR source);
  BOOL(WINAPI* report_event)
  (HANDLE log, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD size, LPCWSTR* strings, LPVOID data);
  BOOL(WINAPI* deregister_event_source)(HANDLE log);
};
FolderApi system_folder_api();

// What make_own made of one folder.
struct OwnFolder {
  data_files::Handle held;                 // the folder, open with data access, without delete sharing
  std::optional<std::string> refused;      // why it is not used
  std::optional<std::string> moved_aside;  // "moved {folder} aside to {name}: {why}", when replaced
};

// Makes `folder` (whose parent is trusted) the service's own. Missing: created with kCreationDacl. There:
// looked at without following a reparse point; a reparse point, a file, a folder of an owner the service
// does not trust, or one whose rules let anyone else write in it, is renamed through its handle to
// "{name}.untrusted-{UTC time}-{random}" beside it and a fresh folder made; a move or a creation that fails
// (or a name made again meanwhile) refuses it. The folder is then opened without following a reparse point
// and held; it must be a folder, and gets SYSTEM (or, when that cannot be set, Administrators) as its owner
// and the protected access rules through the held handle; the owner read back must be SYSTEM,
// Administrators or the user the service runs as.
OwnFolder make_own(const std::filesystem::path& folder, const FolderApi& api = system_folder_api());

// The data folder, then its `logs` and `health` folders, each made the service's own and held; a refused
// data folder refuses both. A plain file directly in a folder in use, of an owner the service trusts and
// with no other link, whose rules give anyone else data access, is given kFileDacl through a handle (what
// is not the service's own is left to be replaced where it is used). Also makes every write and read under `data`
// refuse reparse points, no folder be made under it again, and a file appended to or made there that is not the
// service's own (by the owner check above) be replaced (data_files::set_write_root). Runs before logging is set up:
// tell the outcome with report() afterwards.
DataFolders prepare(const std::filesystem::path& data, const FolderApi& api = system_folder_api());

// One ERROR "not writing into {folder}: {reason}" for each refused folder (the data folder alone when it
// is refused), and one WARN for each folder moved aside. A service has no standard error, where records go
// when the logs are refused, so with `event_log` each refusal is also written to the Application event log
// under the service's name; and so is `not_logging`, logging's own WARN of why the log files could not be
// opened, when their folder was not refused.
void report(const DataFolders& folders, const std::optional<std::string>& not_logging, bool event_log,
            const FolderApi& api = system_folder_api());

}  // namespace qv::windows::data
