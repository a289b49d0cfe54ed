// Small helpers for DNS messages in their wire form (RFC 1035): the fixed header, and a query builder for
// tests, benchmarks and tools. The resolver itself never parses what it forwards; these exist so that
// callers can make and check messages without a DNS library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv::dns {

using Bytes = std::vector<std::uint8_t>;

// The DNS header: ID, flags and four counts.
inline constexpr std::size_t kHeaderSize = 12;
// The largest DNS message: what a TCP length prefix can carry.
inline constexpr std::size_t kMaxMessageSize = 65535;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServfail = 2;

struct Header {
  std::uint16_t id = 0;
  bool qr = false;          // a response
  std::uint8_t opcode = 0;  // 4 bits
  bool aa = false, tc = false, rd = false, ra = false;
  std::uint8_t z = 0;      // the Z, AD and CD bits, as 3 bits
  std::uint8_t rcode = 0;  // 4 bits
  std::uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

// The header of a message of at least 12 bytes; nothing for a shorter one.
std::optional<Header> parse_header(std::span<const std::uint8_t> message);

// A standard query (opcode 0) with one question of class IN for `name` (dot-separated labels, a final
// dot optional; "" or "." is the root). Nothing when a label is empty or longer than 63 bytes, or the
// name is longer than 255 bytes in wire form.
std::optional<Bytes> build_query(std::uint16_t id, std::string_view name, std::uint16_t qtype, bool rd = true);

}  // namespace qv::dns
