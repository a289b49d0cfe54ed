/*
 * Converts between UTF-8 and the UTF-16 text that Windows APIs take. to_wide refuses embedded NULs
 * and splits code points above U+FFFF into surrogate pairs. from_wide joins such pairs back and
 * stops at a NUL or at the unit limit.
 */
#include "qv-tunnel/windows/wide.h"

#include "qv-base/text.h"

namespace qv::wintun {

qv::expected<std::wstring, IoError> to_wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return qv::unexpected(IoError(IoErrorKind::InvalidInput, "string contains NUL"));
  }
  std::wstring out;
  out.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = text::decode(text, pos);
    // Example: U+1F600 minus 0x10000 is 0xF600, which gives 0xD800 + 0x3D = 0xD83D and then 0xDC00
    // + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  // std::wstring keeps its own terminator; c_str() hands Windows the one terminating 0.
  return out;
}

std::string from_wide(const wchar_t* units, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < max && units[i] != 0; ++i) {
    char32_t u = static_cast<char16_t>(units[i]);
    // A pair counts only when its low half also lies inside max; a lone half of either kind takes
    // the replacement branch.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < max && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      char32_t lo = static_cast<char16_t>(units[++i]);
      text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
    } else if (u >= 0xD800 && u < 0xE000) {
      text::append_utf8(out, text::kReplacement);
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace qv::wintun
