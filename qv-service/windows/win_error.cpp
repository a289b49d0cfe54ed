/*
 * Turns Windows error codes into log text. system_message asks FormatMessageW for the system's
 * wording, converts it to UTF-8 and trims trailing white space. hresult_text tries the full
 * HRESULT first and, for facility-Win32 codes, the bare code; text lifts a Win32 code into an
 * HRESULT and goes the same way.
 */
#include "qv-service/windows/win_error.h"

#include <fmt/format.h>

#include "qv-base/text.h"
#include "qv-service/utf16.h"

namespace qv::win_error {

namespace {

std::string system_message(DWORD id) {
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER makes Windows allocate the text, so the address of buf is passed as the
  // buffer; IGNORE_INSERTS leaves placeholders unexpanded.
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, id, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string out;
  if (n != 0 && buf != nullptr) {
    out = utf16::to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  }
  // Freed whether or not any text was converted.
  if (buf != nullptr) LocalFree(buf);
  return std::string(text::trim_end(out));
}

}  // namespace

std::string hresult_text(HRESULT hr) {
  // Win32 code 5 becomes 0x80070005.
  const std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
  std::string msg = system_message(static_cast<DWORD>(hr));
  // Some messages are known only under the bare code: when 0x80070005 finds none, code 5 is tried.
  if (msg.empty() && HRESULT_FACILITY(hr) == FACILITY_WIN32) msg = system_message(HRESULT_CODE(hr));
  if (msg.empty()) return code;
  return msg + " (" + code + ")";
}

std::string text(DWORD code) { return hresult_text(HRESULT_FROM_WIN32(code)); }

}  // namespace qv::win_error
