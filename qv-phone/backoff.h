// The retry back-off shared by connection retries, the battery paths and the standby re-subscription.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::backoff {

// 2^n seconds with n = 1 for attempt 0, n = attempt for 1..4 and n = 5 from then on, capped at 30 s:
// 2, 2, 4, 8, 16, 30, 30, ...
std::chrono::seconds retry_delay(std::uint32_t attempt);

}  // namespace qv::backoff
