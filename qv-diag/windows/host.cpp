/*
 * Answers the machine queries through Win32 calls: registry string values and subkey lists,
 * environment variables, the executable name of a process, and the account name of a SID. Callers
 * deal only in UTF-8 while the APIs take UTF-16, and every string crosses between them through
 * widen and narrow. Registry keys are held in a unique_ptr whose deleter closes them, and the SID
 * buffer and the process handle are released before each function returns, so nothing opened
 * outlives a call. system_queries bundles these readers into one Queries value, with the registry
 * ones bound to HKEY_LOCAL_MACHINE.
 */
#include "qv-diag/windows/host.h"

// after windows.h
#include <sddl.h>

#include <algorithm>
#include <memory>

namespace qv::system::windows {

namespace {

// unique_ptr calls its deleter only for a non-null handle, so a failed open never reaches
// RegCloseKey.
struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Opens with read access only, and any error code becomes a null Key, so callers test the result
// instead of an error number.
Key open_key(HKEY root, std::string_view path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, widen(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  return Key(key);
}

// Here a key exists when it can be opened for reading under HKEY_LOCAL_MACHINE, so a key that is
// present but denied counts as absent. The temporary Key closes at once.
bool key_exists(std::string_view path) { return open_key(HKEY_LOCAL_MACHINE, path) != nullptr; }

// Uses the two-call pattern: the first call, with no buffer, returns the size including the
// terminating NUL, and 0 means the variable is not set or the call failed.
std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wname = widen(name);
  const DWORD needed = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  // needed counts the terminator, so a 5-character value gives needed 6 and a buffer of value plus
  // NUL.
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
  // On success the second call returns the length without the terminator, so it must be below
  // needed. A larger result means the value grew between the calls; the call then reports the new
  // size, and the value is refused instead of read again.
  if (length == 0 || length >= needed) return std::nullopt;
  value.resize(length);
  // Unpaired surrogates are not valid Unicode.
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()), nullptr, 0,
                          nullptr, nullptr) == 0) {
    // WC_ERR_INVALID_CHARS makes this size query fail instead of substituting U+FFFD, so a value
    // that narrow would alter is reported as absent.
    return std::nullopt;
  }
  return narrow(value);
}

}  // namespace

// The first RegGetValueW has no buffer and only reports the byte size, terminator included. A size
// of 0 gives nothing.
std::optional<std::string> read_registry_string(HKEY root, std::string_view subkey, std::string_view value) {
  const std::wstring path = widen(subkey);
  const std::wstring name = widen(value);
  // RRF_RT_REG_SZ takes REG_SZ values and REG_EXPAND_SZ ones, the latter with their variables expanded.
  DWORD bytes = 0;
  if (RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
      bytes == 0) {
    return std::nullopt;
  }
  // An odd size leaves the last unit half there; its missing byte reads as 0.
  std::wstring buffer((bytes + 1) / sizeof(wchar_t), L'\0');
  // Passes the whole rounded-up buffer. For 5 bytes that is (5+1)/2 = 3 units, or 6 bytes, so the
  // odd byte fits and its partner stays 0.
  bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  // Any failure on the second read gives nothing, including a value that grew after the size
  // query.
  if (RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // Cuts at the first NUL, which drops the terminator and the padding. A value that starts with
  // NUL gives an empty string, not nothing.
  const std::wstring_view text(buffer);
  return narrow(text.substr(0, text.find(L'\0')));
}

// Enumerates by index from 0 until RegEnumKeyExW fails. Running out of keys and any other error
// both end the loop, and the names read so far are kept.
std::vector<std::string> registry_subkeys(HKEY root, std::string_view subkey) {
  std::vector<std::string> names;
  const Key key = open_key(root, subkey);
  if (!key) return names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];  // the longest key name Windows allows is 255 characters
    // length goes in as the buffer size in characters and comes back as the name length without
    // its NUL, so it must be reset on every pass.
    DWORD length = 256;
    if (RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(narrow(std::wstring_view(name, std::min<DWORD>(length, 256))));
  }
  return names;
}

// ConvertStringSidToSidW allocates the binary SID with LocalAlloc, so LocalFree releases it right
// after the lookup and before any return.
std::optional<std::string> account_name(std::string_view sid_text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(widen(sid_text).c_str(), &sid)) return std::nullopt;
  wchar_t name[256], domain[256];
  DWORD name_length = 256, domain_length = 256;
  SID_NAME_USE use;
  // A null system name looks the SID up on the local computer. The domain buffer is filled only
  // because the call requires one, and it is dropped.
  const BOOL ok = LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use);
  LocalFree(sid);
  // A well-formed SID that maps to no account fails here, so S-1-5-21-1-2-3-987654 gives nothing.
  if (!ok || name_length == 0) return std::nullopt;
  return narrow(std::wstring_view(name, std::min<DWORD>(name_length, 256)));
}

std::string image_file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // A null handle and INVALID_HANDLE_VALUE both count as failure, so a pid with no open-able
  // process gives nothing.
  if (process == nullptr || process == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring path(32768, L'\0');  // the longest path Windows allows
  // length goes in as the buffer size in characters and comes back as the path length without its
  // NUL.
  DWORD length = static_cast<DWORD>(path.size());
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &length);
  CloseHandle(process);
  if (!ok) return std::nullopt;
  // Trims the unused tail. The min keeps resize within the buffer whatever length reports.
  path.resize(std::min<std::size_t>(length, path.size()));
  // A path that ends in a separator has an empty name, which is still the process's answer.
  return image_file_name(narrow(path));
}

// Queries the size first, then converts into a buffer of exactly that many units. Flags 0 turn
// ill-formed bytes into U+FFFD instead of failing. Empty input returns early because a zero-length
// conversion reports 0.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The same size-then-convert steps in the other direction, with unpaired surrogates becoming
// U+FFFD.
std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Aggregate initialization is positional, so these entries must stay in the order of Queries'
// members. Only the registry readers are wrapped, to fix their root to HKEY_LOCAL_MACHINE.
Queries system_queries() {
  return Queries{
      key_exists,
      [](std::string_view key, std::string_view value) { return read_registry_string(HKEY_LOCAL_MACHINE, key, value); },
      [](std::string_view key) { return registry_subkeys(HKEY_LOCAL_MACHINE, key); },
      environment_variable,
      process_image_name,
      account_name,
  };
}

}  // namespace qv::system::windows
