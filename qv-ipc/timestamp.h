// RFC 3339 text of the timestamps in health records; internal to this library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv-ipc/health.h"

namespace qv::ipc::detail {

// UTC with "T" and "Z"; a fraction only when the nanoseconds are not zero, trailing zeros dropped.
void append_timestamp(std::string& out, Timestamp t);

// Any RFC 3339 timestamp with an offset; nothing for other text or an instant out of range.
std::optional<Timestamp> parse_timestamp(std::string_view s);

}  // namespace qv::ipc::detail
