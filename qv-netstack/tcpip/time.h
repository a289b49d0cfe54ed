// Time as the stack sees it: the caller injects every instant, so tests and the engine drive the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace qv::tcpip {

using Duration = std::chrono::microseconds;

// A point on the caller's clock, in microseconds from an epoch of the caller's choosing.
class Instant {
 public:
  constexpr Instant() = default;
  static constexpr Instant from_micros(std::int64_t us) { return Instant(us); }
  static constexpr Instant from_millis(std::int64_t ms) { return Instant(ms * 1000); }
  constexpr std::int64_t micros() const { return us_; }

  friend constexpr Instant operator+(Instant a, Duration d) { return Instant(saturating_add(a.us_, d.count())); }
  friend constexpr Instant operator-(Instant a, Duration d) { return Instant(saturating_add(a.us_, -d.count())); }
  friend constexpr Duration operator-(Instant a, Instant b) { return Duration(a.us_ - b.us_); }
  friend constexpr auto operator<=>(Instant, Instant) = default;

 private:
  constexpr explicit Instant(std::int64_t us) : us_(us) {}
  static constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
      return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
  }
  std::int64_t us_ = 0;
};

}  // namespace qv::tcpip
