// UTF-16 as Windows hands it over, turned into UTF-8 text, and the buffer arithmetic of Windows calls that
// report sizes in bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::utf16 {

// Every unpaired surrogate becomes U+FFFD.
std::string to_utf8_lossy(std::u16string_view units);
// Nothing when there is an unpaired surrogate.
std::optional<std::string> to_utf8_strict(std::u16string_view units);
// UTF-16 of `text` (invalid UTF-8 becomes U+FFFD); c_str() gives it NUL-terminated.
std::u16string from_utf8(std::string_view text);

// Units needed for `bytes` bytes: half of them, plus one when the count is odd.
constexpr std::size_t units_for_bytes(std::size_t bytes) { return bytes / 2 + bytes % 2; }
// The units before the first NUL (all of them when there is none).
std::u16string_view before_nul(std::u16string_view units);
// `text` without its trailing U+0000 characters.
std::string_view strip_trailing_nuls(std::string_view text);

}  // namespace qv::utf16
