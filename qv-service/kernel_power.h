// The Kernel-Power records of the System event log that mark Modern Standby: 506 (entering) and 507
// (exiting), rendered as XML by the event log. Only the few elements needed are looked for, by plain text
// search, so a record is read the same however Windows spaces or orders the rest of its XML.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qv-service/power_event.h"

namespace qv::power {

// An unsigned 32-bit decimal number with white space around it and at most one leading "+".
std::optional<std::uint32_t> parse_record_number(std::string_view text);

// StandbyEnter for event 506, StandbyExit for 507, with the record's SystemTime and its Reason (none when
// absent or unreadable); nothing for any other id or a record without a readable id or time.
std::optional<PowerEvent> parse_kernel_power_record(std::string_view xml);

}  // namespace qv::power
