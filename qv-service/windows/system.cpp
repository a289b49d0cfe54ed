/*
 * Answers three synchronous questions about the computer: the ProgramData folder, the computer
 * name in a given format, and whether SeRestorePrivilege could be enabled. Windows' UTF-16 results
 * are viewed as char16_t and converted to UTF-8, strictly for the path and lossily for the name.
 * Each function releases what it opens on every path.
 */
#include "qv-service/windows/system.h"

#include <shlobj.h>

#include "qv-service/utf16.h"

namespace qv::system {

namespace {

// wchar_t is 16 bits on Windows, so this views the same code units as char16_t.
std::u16string_view units(const wchar_t* p, std::size_t n) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(p), n);
}

std::string text(const wchar_t* p, std::size_t n) { return utf16::to_utf8_lossy(units(p, n)); }

}  // namespace

std::optional<std::filesystem::path> known_folder_path() {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw);
  std::optional<std::string> path;
  // A strict conversion turns an invalid UTF-16 path into nothing rather than a mangled path.
  if (SUCCEEDED(hr) && raw != nullptr) path = utf16::to_utf8_strict(units(raw, wcslen(raw)));
  // Freed whether or not the call succeeded; CoTaskMemFree ignores null.
  CoTaskMemFree(raw);
  if (!path) return std::nullopt;
  // Passed through u8string so the path reads the bytes as UTF-8 rather than the ANSI code page.
  return std::filesystem::path(std::u8string(path->begin(), path->end()));
}

std::optional<std::string> computer_name(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  // With no buffer this call fails and reports the size needed, in units and including the
  // terminator.
  GetComputerNameExW(format, nullptr, &size);
  // At least one unit, so the buffer is never empty even when no size came back.
  std::wstring buf(std::max<DWORD>(size, 1), L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!GetComputerNameExW(format, buf.data(), &n)) return std::nullopt;
  if (n == 0) return std::nullopt;
  // On success n excludes the terminator; the min keeps the view inside the buffer.
  return text(buf.data(), std::min<std::size_t>(n, buf.size()));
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
    // AdjustTokenPrivileges succeeds even when the privilege isn't held, so ERROR_NOT_ALL_ASSIGNED
    // is checked to tell the two apart.
    if (AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr))
      enabled = GetLastError() != ERROR_NOT_ALL_ASSIGNED;
  }
  CloseHandle(token);
  return enabled;
}

}  // namespace qv::system
