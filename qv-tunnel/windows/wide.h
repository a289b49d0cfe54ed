// UTF-16 texts for Windows and Wintun.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qv-base/expected.h"
#include "qv-netstack/io_error.h"

namespace qv::wintun {

// UTF-16 code units followed by one terminating 0; InvalidInput "string contains NUL" for a text that
// holds a NUL character. Ill-formed UTF-8 becomes U+FFFD.
qv::expected<std::wstring, IoError> to_wide(std::string_view text);

// The UTF-16 text in `units` up to its first NUL (at most `max` units), decoded to UTF-8 with U+FFFD for
// unpaired surrogates.
std::string from_wide(const wchar_t* units, std::size_t max);

}  // namespace qv::wintun
