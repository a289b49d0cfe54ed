// Line framing of the control pipe: newline-delimited JSON, one compact object per line.
//
// Requests are read with a hard limit per line (65,536 content bytes plus the line feed), through a
// buffered reader that the connection keeps between calls (qv-ipc/line_reader.h), so bytes read beyond
// one line stay for the next. Responses are not limited: a diagnostics reply can be about a megabyte on
// one line.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <type_traits>

#include "qv-ipc/response.h"

namespace qv::ipc {

inline constexpr std::size_t kMaxLineLength = 65536;  // content bytes; the line feed does not count
inline constexpr std::size_t kReadBufferSize = 8192;

// The invalid-data error of read_line; its message is "line too long or truncated".
enum class LineError { TooLongOrTruncated = 1 };
const std::error_category& line_category() noexcept;
std::error_code make_error_code(LineError e) noexcept;

}  // namespace qv::ipc

template <>
struct std::is_error_code_enum<qv::ipc::LineError> : std::true_type {};

namespace qv::ipc {

// The response as compact JSON followed by one line feed. Cannot fail.
std::string encode_line(const Response& response);

}  // namespace qv::ipc
