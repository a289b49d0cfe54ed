// Windows errors as log lines show them: the system's message for the code, trailing white space removed,
// then the code as an HRESULT: "Access is denied. (0x80070005)"; the HRESULT alone when Windows has no
// message for it.
#pragma once

#include <windows.h>

#include <string>
#include <system_error>

namespace qv::win_error {

std::string hresult_text(HRESULT hr);
// A Win32 error code, shown through its HRESULT (0x8007 and the 16-bit code).
std::string text(DWORD code);

inline std::error_code code(DWORD error) { return std::error_code(static_cast<int>(error), std::system_category()); }

}  // namespace qv::win_error
