// SipHash (Aumasson and Bernstein) with a choice of rounds: 2-4 keys the initial sequence numbers,
// 1-3 the engine's per-run seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qv::tcpip {

// Rotates left by b bits; b must lie in 1 to 63, because a shift by 64 is undefined.
constexpr std::uint64_t rotl64(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Each 8-byte word gets CompressionRounds rounds, and FinalRounds run once at the end.
template <int CompressionRounds, int FinalRounds>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> in) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1, v1 = rotl64(v1, 13), v1 ^= v0, v0 = rotl64(v0, 32);
    v2 += v3, v3 = rotl64(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl64(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl64(v1, 17), v1 ^= v2, v2 = rotl64(v2, 32);
  };
  std::size_t n = in.size(), i = 0;
  // Whole 8-byte words are loaded in host byte order through memcpy, so the input needs no
  // alignment.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, in.data() + i, 8);
    v3 ^= m;
    for (int r = 0; r < CompressionRounds; ++r) round();
    v0 ^= m;
  }
  // The closing word carries the length's low byte at the top, with the 0 to 7 leftover bytes
  // below it. For 11 bytes, that is 0x0b << 56 with bytes 8 to 10 in bits 0 to 23. An empty input
  // still compresses this one word.
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t k = 0; i + k < n; ++k) b |= static_cast<std::uint64_t>(in[i + k]) << (8 * k);
  v3 ^= b;
  for (int r = 0; r < CompressionRounds; ++r) round();
  v0 ^= b;
  // Flipping v2's low byte separates finalization from compression before the last rounds.
  v2 ^= 0xff;
  for (int r = 0; r < FinalRounds; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace qv::tcpip
