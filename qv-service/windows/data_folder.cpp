#include "qv-service/windows/data_folder.h"

#include <sddl.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "qv-base/log.h"
#include "qv-base/log_io.h"
#include "qv-service/utf16.h"
#include "qv-service/windows/service.h"

namespace qv::windows::data {

namespace fs = std::filesystem;

namespace {

std::wstring wide(std::string_view s) {
  const std::u16string u = utf16::from_utf8(s);
  return std::wstring(u.begin(), u.end());
}

std::string error_text(DWORD code) { return log::io::error_text(std::error_code(static_cast<int>(code), std::system_category())); }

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

bool trusted_owner(PSID owner) {
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  const std::vector<std::uint8_t> self = process_user();
  return !self.empty() && EqualSid(owner, const_cast<std::uint8_t*>(self.data()));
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

}  // namespace

FolderApi system_folder_api() {
  return FolderApi{&CreateDirectoryW, &CreateFileW, &GetFileInformationByHandle, &SetKernelObjectSecurity,
                   &GetSecurityInfo};
}

std::optional<std::string> make_own(const fs::path& folder, const FolderApi& api) {
  const std::string dacl(kFolderDacl);
  const Descriptor created = descriptor(dacl);
  if (!created) return "can't build its access rules (" + error_text(GetLastError()) + ")";
  SECURITY_ATTRIBUTES attributes{sizeof attributes, created.get(), FALSE};
  if (!api.create_directory(folder.c_str(), &attributes)) {
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return "can't create it (" + error_text(error) + ")";
  }

  // The handle, not the path, is what is checked and changed: a swap after the check changes nothing.
  const HANDLE opened =
      api.create_file(folder.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return "can't open it (" + error_text(GetLastError()) + ")";
  const Handle h(opened);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!api.file_information(h.get(), &info)) return "can't read its attributes (" + error_text(GetLastError()) + ")";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::string("it is a reparse point");
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::string("it is not a folder");

  // Set on the object alone (no walk into what the folder holds, which may lead anywhere).
  constexpr SECURITY_INFORMATION kWhat =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  bool set = false;
  DWORD error = ERROR_SUCCESS;
  for (const char* owner : {"O:SY", "O:BA"}) {
    const Descriptor wanted = descriptor(owner + dacl);
    if (wanted && api.set_security(h.get(), kWhat, wanted.get())) {
      set = true;
      break;
    }
    error = GetLastError();
    if (error != ERROR_INVALID_OWNER) break;  // an owner we may not set: try the next
  }
  if (!set) return "can't set its owner and access rules (" + error_text(error) + ")";

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  error = api.get_security(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &read);
  if (error != ERROR_SUCCESS) return "can't read its owner (" + error_text(error) + ")";
  const Descriptor read_owned(read);
  if (!owner || !trusted_owner(owner)) return "it is owned by " + (owner ? sid_text(owner) : std::string("no one"));
  return std::nullopt;
}

DataFolders prepare(const fs::path& data, const FolderApi& api) {
  log::io::set_write_root(data, std::string(kTarget));
  DataFolders out;
  out.root = data;
  const FolderPrivileges privileges;
  if (auto refused = make_own(data, api)) {
    const std::string why = "not writing into " + log::io::path_text(data) + ": " + *refused;
    out.refused = *refused;
    out.logs_refused = why;
    out.health_refused = why;
    return out;
  }
  out.logs_refused = make_own(data / "logs", api);
  out.health_refused = make_own(data / "health", api);
  return out;
}

void report(const DataFolders& folders) {
  if (folders.refused) {
    QV_ERROR(kTarget, "not writing into {}: {}", log::io::path_text(folders.root), *folders.refused);
    return;
  }
  if (folders.logs_refused)
    QV_ERROR(kTarget, "not writing into {}: {}", log::io::path_text(folders.root / "logs"), *folders.logs_refused);
  if (folders.health_refused)
    QV_ERROR(kTarget, "not writing into {}: {}", log::io::path_text(folders.root / "health"), *folders.health_refused);
}

}  // namespace qv::windows::data
