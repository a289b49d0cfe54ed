#include "qv-service/windows/system.h"

#include <sddl.h>
#include <shlobj.h>

#include "qv-service/utf16.h"

namespace qv::system {

namespace {

std::wstring wide(std::string_view s) {
  const std::u16string u = utf16::from_utf8(s);
  return std::wstring(u.begin(), u.end());
}

std::u16string_view units(const wchar_t* p, std::size_t n) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(p), n);
}

std::string text(const wchar_t* p, std::size_t n) { return utf16::to_utf8_lossy(units(p, n)); }

}  // namespace

std::optional<std::filesystem::path> known_folder_path() {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw);
  std::optional<std::string> path;
  if (SUCCEEDED(hr) && raw != nullptr) path = utf16::to_utf8_strict(units(raw, wcslen(raw)));
  CoTaskMemFree(raw);
  if (!path) return std::nullopt;
  return std::filesystem::path(std::u8string(path->begin(), path->end()));
}

std::optional<std::string> computer_name(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  GetComputerNameExW(format, nullptr, &size);
  std::wstring buf(std::max<DWORD>(size, 1), L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!GetComputerNameExW(format, buf.data(), &n)) return std::nullopt;
  if (n == 0) return std::nullopt;
  return text(buf.data(), std::min<std::size_t>(n, buf.size()));
}

std::optional<std::string> read_registry_string(HKEY root, std::string_view subkey, std::string_view value) {
  const std::wstring key = wide(subkey);
  const std::wstring name = wide(value);
  DWORD size = 0;
  if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size == 0) {
    return std::nullopt;
  }
  const std::size_t n = utf16::units_for_bytes(size);
  std::wstring buf(n, L'\0');
  DWORD bytes = static_cast<DWORD>(n * 2);
  if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return utf16::to_utf8_lossy(utf16::before_nul(units(buf.data(), n)));
}

std::vector<std::string> registry_subkeys(HKEY root, std::string_view subkey) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, wide(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = 256;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(text(name, std::min<DWORD>(length, 256)));
  }
  RegCloseKey(key);
  return names;
}

std::optional<std::string> account_name(std::string_view sid_text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(wide(sid_text).c_str(), &sid)) return std::nullopt;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_len = 256;
  DWORD domain_len = 256;
  SID_NAME_USE use;
  const BOOL ok = LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use);
  LocalFree(sid);
  if (!ok || name_len == 0) return std::nullopt;
  return text(name, std::min<DWORD>(name_len, 256));
}

std::string image_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('\\');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr || process == INVALID_HANDLE_VALUE) return std::nullopt;
  wchar_t buf[1024];
  DWORD size = 1024;
  std::optional<std::string> name;
  if (QueryFullProcessImageNameW(process, 0, buf, &size))
    name = image_file_name(text(buf, std::min<DWORD>(size, 1024)));
  CloseHandle(process);
  return name;
}

bool enable_restore_privilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  bool enabled = false;
  LUID luid;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &luid)) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid = luid;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr))
      enabled = GetLastError() != ERROR_NOT_ALL_ASSIGNED;
  }
  CloseHandle(token);
  return enabled;
}

}  // namespace qv::system
