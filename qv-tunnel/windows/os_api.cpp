/*
 * Turns Windows error codes into IoError values that carry the system's message text.
 */
#include "qv-tunnel/windows/os_api.h"

#include "qv-tunnel/windows/wide.h"

namespace qv::os {

std::string system_message(DWORD code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           static_cast<DWORD>(std::size(buf)), nullptr);
  std::string text = wintun::from_wide(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

IoError os_error(DWORD code) {
  // An HRESULT that wraps a Win32 code, such as 0x80070005, is turned back into that code (5 here)
  // before its message is looked up.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  return IoError::from_os(static_cast<int>(code), system_message(code));
}

IoError last_os_error() { return os_error(GetLastError()); }

}  // namespace qv::os
