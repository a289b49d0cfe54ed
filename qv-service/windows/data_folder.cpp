#include "qv-service/windows/data_folder.h"

#include <sddl.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "qv-base/data_files.h"
#include "qv-base/log.h"
#include "qv-service/utf16.h"
#include "qv-service/windows/scm.h"
#include "qv-service/windows/service.h"

namespace qv::windows::data {

namespace fs = std::filesystem;

namespace {

std::wstring wide(std::string_view s) {
  const std::u16string u = utf16::from_utf8(s);
  return std::wstring(u.begin(), u.end());
}

std::string error_text(DWORD code) {
  return data_files::error_text(std::error_code(static_cast<int>(code), std::system_category()));
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using Descriptor = std::unique_ptr<void, LocalFreer>;

Descriptor descriptor(std::string_view sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  return Descriptor(sd);
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user this process runs as (SYSTEM for the service).
std::vector<std::uint8_t> process_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<std::uint8_t> out(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

// SYSTEM, Administrators, or the user this process runs as (SYSTEM for the service; the administrator
// who runs it in a console).
bool trusted(PSID sid) {
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  const std::vector<std::uint8_t> self = process_user();
  return !self.empty() && EqualSid(sid, const_cast<std::uint8_t*>(self.data()));
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  const std::wstring w(text);
  LocalFree(text);
  return std::string(w.begin(), w.end());  // SIDs are ASCII
}

// SeBackupPrivilege and SeRestorePrivilege for as long as it lives, as they were before afterwards: with
// them (and backup semantics) the folder opens for reading and changing its owner and access rules
// whatever rules it has now, and any owner may be set.
class FolderPrivileges {
 public:
  FolderPrivileges() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    token_.reset(token);
    Privileges wanted{2, {{{0, 0}, SE_PRIVILEGE_ENABLED}, {{0, 0}, SE_PRIVILEGE_ENABLED}}};
    if (!LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &wanted.privileges[0].Luid) ||
        !LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &wanted.privileges[1].Luid))
      return;
    DWORD size = sizeof before_;
    // Succeeds also when only some could be enabled; then the open below may still be refused.
    adjusted_ = AdjustTokenPrivileges(token, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted), sizeof before_,
                                      reinterpret_cast<TOKEN_PRIVILEGES*>(&before_), &size);
  }
  ~FolderPrivileges() {
    if (adjusted_)
      AdjustTokenPrivileges(token_.get(), FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&before_), 0, nullptr, nullptr);
  }
  FolderPrivileges(const FolderPrivileges&) = delete;
  FolderPrivileges& operator=(const FolderPrivileges&) = delete;

 private:
  // TOKEN_PRIVILEGES with room for two.
  struct Privileges {
    DWORD count;
    LUID_AND_ATTRIBUTES privileges[2];
  };
  static_assert(offsetof(Privileges, privileges) == offsetof(TOKEN_PRIVILEGES, Privileges));
  Handle token_;
  Privileges before_{};
  bool adjusted_ = false;
};

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The owner of the object behind `h`, checked; nothing when it is one the service trusts.
std::optional<std::string> owner_refusal(HANDLE h, const FolderApi& api) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  const DWORD error =
      api.get_security(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &read);
  if (error != ERROR_SUCCESS) return "can't read its owner (" + error_text(error) + ")";
  const Descriptor read_owned(read);
  if (!owner || !trusted(owner)) return "it is owned by " + (owner ? sid_text(owner) : std::string("no one"));
  return std::nullopt;
}

// What takes no part in sharing, and so may be left to anyone: reading the attributes and the rules,
// synchronising.
constexpr ACCESS_MASK kNoData = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// Whether the rules of the object behind `h` give anyone the service does not trust more than kNoData (or
// cannot be read).
bool gives_others_data_access(HANDLE h, const FolderApi& api) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  if (api.get_security(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &read) !=
      ERROR_SUCCESS)
    return true;
  const Descriptor read_owned(read);
  if (!dacl) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & ~kNoData) != 0 && !trusted(&allowed->SidStart)) return true;
  }
  return false;
}

// What anyone may do in a folder of the service's: list it, pass through it, read its attributes and rules.
constexpr ACCESS_MASK kReadOnly = FILE_LIST_DIRECTORY | FILE_READ_EA | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                  READ_CONTROL | SYNCHRONIZE | GENERIC_READ | GENERIC_EXECUTE;

// The rules of the object behind `h`, checked: whether they let anyone the service does not trust do more
// than kReadOnly, in the folder itself or, by rules its entries inherit, in what is made in it (so the
// rules ProgramData hands down, under which any user may add files, are refused). Nothing when they do not.
std::optional<std::string> rules_refusal(HANDLE h, const FolderApi& api) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  const DWORD error =
      api.get_security(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &read);
  if (error != ERROR_SUCCESS) return "can't read its access rules (" + error_text(error) + ")";
  const Descriptor read_owned(read);
  if (!dacl) return "it has no access rules, so anyone may write in it";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return "can't read its access rules (" + error_text(GetLastError()) + ")";
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // it only takes away
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return "it has access rules of a kind not judged here";
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const PSID sid = &allowed->SidStart;
    if ((allowed->Mask & ~kReadOnly) != 0 && !trusted(sid))
      return "its access rules let " + sid_text(sid) + " write in it";
  }
  return std::nullopt;
}

HANDLE open_folder(const fs::path& folder, DWORD access, DWORD share, const FolderApi& api) {
  return api.create_file(folder.c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Renames what `h` is open on to a sibling name, in the folder it is in: the rename is of the object the
// handle holds (a reparse point itself, never where it leads). The new name, or why it failed.
qv::expected<std::wstring, std::string> move_aside(HANDLE h, const fs::path& folder, const FolderApi& api) {
  auto name = data_files::aside_name(folder);
  if (!name) return qv::unexpected(std::move(name.error().text));
  std::vector<std::uint8_t> buffer = data_files::rename_info(folder.parent_path() / *name);
  if (!api.set_file_information(h, FileRenameInfo, buffer.data(), static_cast<DWORD>(buffer.size())))
    return qv::unexpected(error_text(GetLastError()));
  return name->wstring();
}

OwnFolder refuse(std::string why, std::optional<std::string> moved = std::nullopt) {
  OwnFolder out;
  out.refused = std::move(why);
  out.moved_aside = std::move(moved);
  return out;
}

// Why what stands at the folder's name (open as `h`, with `info`) is not to be adopted; nothing when it is
// a folder the service trusts, owned by one it trusts and with rules under which nobody else can have put
// anything in it.
std::optional<std::string> untrusted(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info, const FolderApi& api) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a reparse point";
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return "it is not a folder";
  if (auto owner = owner_refusal(h, api)) return owner;
  return rules_refusal(h, api);
}

// Moves what was looked at (`looked`) aside for `why` and makes a fresh folder in its place. The note
// "moved {folder} aside to {name}: {why}", or the refusal.
qv::expected<std::string, OwnFolder> replace(const fs::path& folder, const BY_HANDLE_FILE_INFORMATION& looked,
                                             const std::string& why, SECURITY_ATTRIBUTES& attributes,
                                             const FolderApi& api) {
  // Reopened for the rename, which the look did not ask for (a handle that may delete would have kept out
  // a folder someone merely has open); it must still be what was looked at.
  const HANDLE opened =
      open_folder(folder, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, api);
  if (opened == INVALID_HANDLE_VALUE)
    return qv::unexpected(refuse(why + ", and it can't be moved aside (" + error_text(GetLastError()) + ")"));
  const Handle mover(opened);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!api.file_information(mover.get(), &info) || !same_file(info, looked))
    return qv::unexpected(refuse(why + ", and it changed while being moved aside"));
  auto name = move_aside(mover.get(), folder, api);
  if (!name) return qv::unexpected(refuse(why + ", and it can't be moved aside (" + name.error() + ")"));
  std::string moved =
      "moved " + data_files::path_text(folder) + " aside to " + data_files::path_text(*name) + ": " + why;
  if (!api.create_directory(folder.c_str(), &attributes)) {
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return qv::unexpected(refuse("it was made again while being replaced", moved));
    // Put back, through the handle that moved it, so that the name holds what it held (refused all the same).
    const std::string not_made = why + ", and a fresh one can't be made (" + error_text(error) + ")";
    std::vector<std::uint8_t> back = data_files::rename_info(folder);
    if (!api.set_file_information(mover.get(), FileRenameInfo, back.data(), static_cast<DWORD>(back.size())))
      return qv::unexpected(refuse(not_made + ", nor can it be put back (" + error_text(GetLastError()) + ")", moved));
    return qv::unexpected(refuse(not_made));
  }
  return moved;
}

}  // namespace

FolderApi system_folder_api() {
  return FolderApi{&CreateDirectoryW,        &CreateFileW,     &GetFileInformationByHandle,
                   &SetKernelObjectSecurity, &GetSecurityInfo, &SetFileInformationByHandle,
                   &RegisterEventSourceW,    &ReportEventW,    &DeregisterEventSource};
}

OwnFolder make_own(const fs::path& folder, const FolderApi& api) {
  const std::string dacl(kFolderDacl);
  const Descriptor created = descriptor(kCreationDacl);
  if (!created) return refuse("can't build its access rules (" + error_text(GetLastError()) + ")");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, created.get(), FALSE};

  // Something already there is looked at, and kept only when it is a folder the service trusts.
  Handle probe;
  BY_HANDLE_FILE_INFORMATION kept{};
  std::optional<std::string> moved;
  if (!api.create_directory(folder.c_str(), &attributes)) {
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return refuse("can't create it (" + error_text(error) + ")");
    const HANDLE opened = open_folder(folder, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, api);
    if (opened == INVALID_HANDLE_VALUE) return refuse("can't open it (" + error_text(GetLastError()) + ")");
    probe.reset(opened);
    if (!api.file_information(probe.get(), &kept))
      return refuse("can't read its attributes (" + error_text(GetLastError()) + ")");
    if (auto why = untrusted(probe.get(), kept, api)) {
      auto replaced = replace(folder, kept, *why, attributes, api);
      if (!replaced) return std::move(replaced.error());
      moved = std::move(*replaced);
      probe = Handle();
    }
  }

  // The handle, not the path, is what is checked, changed and held: a swap after the check changes nothing.
  // Sharing is checked only between opens that ask for data access (reading, listing, passing through,
  // writing, deleting), so the hold asks to list and pass through the folder: without delete sharing,
  // nobody can then rename, delete or replace the folder while it is held.
  constexpr DWORD kHold =
      FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const HANDLE opened = open_folder(folder, kHold, FILE_SHARE_READ | FILE_SHARE_WRITE, api);
  if (opened == INVALID_HANDLE_VALUE) return refuse("can't open it (" + error_text(GetLastError()) + ")", moved);
  OwnFolder out;
  out.moved_aside = moved;
  out.held = data_files::Handle(opened);
  const HANDLE h = out.held.get();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!api.file_information(h, &info))
    return refuse("can't read its attributes (" + error_text(GetLastError()) + ")", moved);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return refuse("it is a reparse point", moved);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return refuse("it is not a folder", moved);
  if (probe.get() && !same_file(info, kept)) return refuse("it changed while being looked at", moved);
  probe = Handle();

  // Set on the object alone (no walk into what the folder holds, which may lead anywhere), through the hold:
  // only now may users read its attributes.
  constexpr SECURITY_INFORMATION kWhat =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  bool set = false;
  DWORD error = ERROR_SUCCESS;
  for (const char* owner : {"O:SY", "O:BA"}) {
    const Descriptor wanted = descriptor(owner + dacl);
    if (wanted && api.set_security(h, kWhat, wanted.get())) {
      set = true;
      break;
    }
    error = GetLastError();
    if (error != ERROR_INVALID_OWNER) break;  // an owner we may not set: try the next
  }
  if (!set) return refuse("can't set its owner and access rules (" + error_text(error) + ")", moved);
  if (auto owner = owner_refusal(h, api)) return refuse(*owner, moved);
  return out;
}

namespace {

// The files directly in `folder` (held, with its rules set) that are the service's own get kFileDacl when
// their rules give anyone else data access. Each is opened without following a reparse point and changed
// through that handle; a folder, a reparse point, a file with other links (whose rules are those of a file
// elsewhere) or one of an owner not trusted is left to be replaced where it is used.
void restrict_files(const fs::path& folder, const FolderApi& api) {
  const Descriptor wanted = descriptor(kFileDacl);
  const auto entries = data_files::list_folder(folder);
  if (!wanted || !entries) return;
  for (const fs::path& entry : *entries) {
    const HANDLE opened =
        api.create_file(entry.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) continue;
    const Handle file(opened);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!api.file_information(file.get(), &info)) continue;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (info.nNumberOfLinks != 1 || owner_refusal(file.get(), api)) continue;
    if (!gives_others_data_access(file.get(), api)) continue;
    api.set_security(file.get(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, wanted.get());
  }
}

}  // namespace

DataFolders prepare(const fs::path& data, const FolderApi& api) {
  // A file under the folder is checked for its owner as the folders are.
  data_files::set_write_root(data, std::string(kTarget), [api](HANDLE h) { return owner_refusal(h, api); });
  DataFolders out;
  out.root = data;
  const FolderPrivileges privileges;
  const auto keep = [&out, &api](const fs::path& folder) {
    OwnFolder own = make_own(folder, api);
    if (own.moved_aside) out.moved_aside.push_back(std::move(*own.moved_aside));
    if (!own.refused) {
      out.held.push_back(std::move(own.held));
      restrict_files(folder, api);
    }
    return own.refused;
  };
  if (auto refused = keep(data)) {
    const std::string why = "not writing into " + data_files::path_text(data) + ": " + *refused;
    out.refused = *refused;
    out.logs_refused = why;
    out.health_refused = why;
    return out;
  }
  out.logs_refused = keep(data / "logs");
  out.health_refused = keep(data / "health");
  return out;
}

namespace {

// Each line as one error event of the service's name in the Application log. Without a registered source
// the event viewer still shows the text, as the event's inserted string.
void write_event_log(const std::vector<std::string>& lines, const FolderApi& api) {
  if (lines.empty()) return;
  const HANDLE source = api.register_event_source(nullptr, scm::kServiceName);
  if (source == nullptr) return;
  constexpr DWORD kEventId = 1;
  for (const std::string& line : lines) {
    const std::wstring text = wide(line);
    LPCWSTR strings[] = {text.c_str()};
    api.report_event(source, EVENTLOG_ERROR_TYPE, 0, kEventId, nullptr, 1, 0, strings, nullptr);
  }
  api.deregister_event_source(source);
}

}  // namespace

void report(const DataFolders& folders, const std::optional<std::string>& not_logging, bool event_log,
            const FolderApi& api) {
  for (const std::string& moved : folders.moved_aside) QV_WARN(kTarget, "{}", moved);
  std::vector<std::string> refusals;
  const auto refused = [&refusals](const fs::path& folder, const std::string& why) {
    refusals.push_back("not writing into " + data_files::path_text(folder) + ": " + why);
    QV_ERROR(kTarget, "{}", refusals.back());
  };
  if (folders.refused) {
    refused(folders.root, *folders.refused);
  } else {
    if (folders.logs_refused) refused(folders.root / "logs", *folders.logs_refused);
    if (folders.health_refused) refused(folders.root / "health", *folders.health_refused);
  }
  // A refused logs folder has said it already.
  if (not_logging && !folders.logs_refused) refusals.push_back(*not_logging);
  if (event_log) write_event_log(refusals, api);
}

}  // namespace qv::windows::data
