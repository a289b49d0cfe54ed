/*
 * Converts UTF-16 units to UTF-8 and back. The lossy and strict decoders share one pass and differ
 * only in whether an unpaired surrogate drops the result. Two helpers trim NUL padding.
 */
#include "qv-service/utf16.h"

#include "qv-base/text.h"

namespace qv::utf16 {

namespace {

// Decodes; an unpaired surrogate becomes U+FFFD and clears `ok`.
std::string decode(std::u16string_view units, bool& ok) {
  std::string out;
  out.reserve(units.size());
  ok = true;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // A pair carries 20 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A high surrogate with no low one after it, or a lone low surrogate, lands here.
      c = 0xFFFD;
      ok = false;
    }
    text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string to_utf8_lossy(std::u16string_view units) {
  bool ok;
  return decode(units, ok);
}

std::optional<std::string> to_utf8_strict(std::u16string_view units) {
  bool ok;
  std::string s = decode(units, ok);
  if (!ok) return std::nullopt;
  return s;
}

std::u16string from_utf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = text::decode(s, pos);
    if (c >= 0x10000) {
      // This is the inverse of the pairing in decode: 0x1F600 - 0x10000 = 0xF600 splits into
      // 0xD83D and 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::u16string_view before_nul(std::u16string_view units) {
  const std::size_t nul = units.find(u'\0');
  return nul == std::u16string_view::npos ? units : units.substr(0, nul);
}

std::string_view strip_trailing_nuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

}  // namespace qv::utf16
