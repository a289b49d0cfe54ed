#include "qv-diag/windows/host.h"

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <memory>
#include <optional>
#include <vector>

namespace qv::system::windows {

namespace {

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

Key open_machine_key(std::string_view path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  return Key(key);
}

bool key_exists(std::string_view path) { return open_machine_key(path) != nullptr; }

std::optional<std::string> read_string(std::string_view path, std::string_view name) {
  const Key key = open_machine_key(path);
  if (!key) return std::nullopt;
  const std::wstring wname = widen(name);
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring_view value(buffer.data(), bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.remove_suffix(1);
  return narrow(value);
}

std::vector<std::string> subkeys(std::string_view path) {
  std::vector<std::string> names;
  const Key key = open_machine_key(path);
  if (!key) return names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];  // the longest key name Windows allows is 255 characters
    DWORD length = 256;
    const LSTATUS r = RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) continue;
    names.push_back(narrow(std::wstring_view(name, length)));
  }
  return names;
}

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wname = widen(name);
  const DWORD needed = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
  if (length == 0 || length >= needed) return std::nullopt;
  value.resize(length);
  // Unpaired surrogates are not valid Unicode.
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()), nullptr, 0,
                          nullptr, nullptr) == 0) {
    return std::nullopt;
  }
  return narrow(value);
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &length);
  CloseHandle(process);
  if (!ok) return std::nullopt;
  path.resize(length);
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring file = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (file.empty()) return std::nullopt;
  return narrow(file);
}

std::optional<std::string> account_name(std::string_view sid_text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(widen(sid_text).c_str(), &sid)) return std::nullopt;
  wchar_t name[256], domain[256];
  DWORD name_length = 256, domain_length = 256;
  SID_NAME_USE use;
  const BOOL ok = LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use);
  LocalFree(sid);
  if (!ok) return std::nullopt;
  return narrow(std::wstring_view(name, name_length));
}

}  // namespace

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Queries system_queries() {
  return Queries{key_exists, read_string, subkeys, environment_variable, process_image_name, account_name};
}

}  // namespace qv::system::windows
