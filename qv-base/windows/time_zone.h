// Windows time-zone records as yearly rules.
#pragma once

#include <windows.h>

#include "qv-base/time_zone.h"

namespace qv::time::windows {

// The rule of a zone record: UTC = local time + Bias (+ StandardBias or DaylightBias), daylight time from
// DaylightDate (on standard time) to StandardDate (on daylight time); no daylight time when either date
// has no month. Milliseconds of a change time round up to the next second (23:59:59.999 means midnight).
ZoneRule rule_from_information(const TIME_ZONE_INFORMATION& info);

}  // namespace qv::time::windows
