/*
 * Maps a retry count to a wait of 2^n seconds, with n clamped to 1..5 and the result capped at 30
 * seconds.
 */
#include "qv-phone/backoff.h"

#include <algorithm>

namespace qv::backoff {

std::chrono::seconds retry_delay(std::uint32_t attempt) {
  const std::uint32_t n = attempt == 0 ? 1 : std::min<std::uint32_t>(attempt, 5);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << n, 30));
}

}  // namespace qv::backoff
