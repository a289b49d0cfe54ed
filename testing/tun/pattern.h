// The byte stream the harness apps and the kernel-side tests agree on: byte i of a stream is a hash
// of i, so a lost, repeated or shifted byte shows up as a mismatch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::tun {

inline std::uint8_t pattern_byte(std::uint64_t i) {
  std::uint64_t x = i ^ (i >> 13) ^ (i >> 29);
  return static_cast<std::uint8_t>((x * 0x9E3779B97F4A7C15ULL) >> 56);
}

inline void fill_pattern(std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  for (std::size_t k = 0; k < n; ++k) out[k] = pattern_byte(offset + k);
}

// Number of bytes that differ from the pattern.
inline std::uint64_t count_mismatches(const std::uint8_t* data, std::size_t n, std::uint64_t offset) {
  std::uint64_t bad = 0;
  for (std::size_t k = 0; k < n; ++k) bad += data[k] != pattern_byte(offset + k);
  return bad;
}

}  // namespace qv::tun
