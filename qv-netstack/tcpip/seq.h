// TCP sequence numbers: 32-bit values compared and subtracted modulo 2^32 (RFC 793 section 3.3), so
// nothing underflows or misorders when the sequence space wraps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::tcpip {

class Seq {
 public:
  constexpr Seq() = default;
  constexpr explicit Seq(std::uint32_t v) : v_(v) {}
  constexpr std::uint32_t value() const { return v_; }

  friend constexpr Seq operator+(Seq a, std::size_t n) { return Seq(a.v_ + static_cast<std::uint32_t>(n)); }
  friend constexpr Seq operator-(Seq a, std::size_t n) { return Seq(a.v_ - static_cast<std::uint32_t>(n)); }
  Seq& operator+=(std::size_t n) {
    v_ += static_cast<std::uint32_t>(n);
    return *this;
  }
  // Signed distance a - b; meaningful while the two lie within 2^31 of each other.
  friend constexpr std::int32_t operator-(Seq a, Seq b) { return static_cast<std::int32_t>(a.v_ - b.v_); }
  friend constexpr bool operator==(Seq a, Seq b) = default;
  friend constexpr bool operator<(Seq a, Seq b) { return (a - b) < 0; }
  friend constexpr bool operator<=(Seq a, Seq b) { return (a - b) <= 0; }
  friend constexpr bool operator>(Seq a, Seq b) { return (a - b) > 0; }
  friend constexpr bool operator>=(Seq a, Seq b) { return (a - b) >= 0; }

 private:
  std::uint32_t v_ = 0;
};

constexpr Seq seq_max(Seq a, Seq b) { return a < b ? b : a; }
constexpr Seq seq_min(Seq a, Seq b) { return a < b ? a : b; }
// Bytes from a to b when b is at or after a, else 0.
constexpr std::size_t seq_dist(Seq a, Seq b) { return b > a ? static_cast<std::size_t>(b - a) : 0; }

}  // namespace qv::tcpip
