// Addresses, the Internet checksum, and the IPv4, IPv6 and TCP header formats: parsing of received
// packets (checksums verified) and writing of transmitted ones (checksums computed).
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "qv-netstack/tcpip/seq.h"

namespace qv::tcpip {

static_assert(std::endian::native == std::endian::little, "the checksum code assumes a little-endian host");

enum class IpVersion : std::uint8_t { kV4 = 4, kV6 = 6 };

struct IpAddress {
  IpVersion version = IpVersion::kV4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress r;
    r.bytes[0] = a, r.bytes[1] = b, r.bytes[2] = c, r.bytes[3] = d;
    return r;
  }
  static IpAddress v4(const std::uint8_t* p) { return v4(p[0], p[1], p[2], p[3]); }
  static IpAddress v6(const std::uint8_t* p) {
    IpAddress r;
    r.version = IpVersion::kV6;
    std::memcpy(r.bytes.data(), p, 16);
    return r;
  }
  // Parses dotted IPv4 or textual IPv6 (with "::"); none when malformed.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return version == IpVersion::kV4; }
  std::size_t size() const { return is_v4() ? 4 : 16; }
  std::span<const std::uint8_t> octets() const { return {bytes.data(), size()}; }
  bool is_unspecified() const;
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct Endpoint {
  IpAddress addr;
  std::uint16_t port = 0;
  std::string to_string() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// An address with a prefix length.
struct Cidr {
  IpAddress addr;
  std::uint8_t prefix_len = 0;
  bool contains(const IpAddress& a) const;
  friend bool operator==(const Cidr&, const Cidr&) = default;
};

inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void store16(std::uint8_t* p, std::uint16_t v) { p[0] = static_cast<std::uint8_t>(v >> 8), p[1] = v & 0xff; }
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24), p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8), p[3] = static_cast<std::uint8_t>(v);
}

// RFC 1071 one's-complement sum over any number of byte runs of any length.
class Checksum {
 public:
  void add(std::span<const std::uint8_t> data);
  // Pseudo-header of TCP and UDP over IPv4 (RFC 793/768) or IPv6 (RFC 8200 section 8.1).
  void add_pseudo_header(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol, std::uint32_t length);
  // The value to store in a checksum field (network order, ready for store16).
  std::uint16_t finish() const;
  // True when the data summed included a correct checksum field.
  bool verifies() const { return fold() == 0xffff; }

 private:
  std::uint16_t fold() const;
  std::uint64_t sum_ = 0;
  bool odd_ = false;
};

namespace ip_proto {
inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;
}  // namespace ip_proto

inline constexpr std::size_t kIpv4HeaderLen = 20;
inline constexpr std::size_t kIpv6HeaderLen = 40;
inline constexpr std::size_t kTcpHeaderLen = 20;
inline constexpr std::size_t kMaxTcpOptionsLen = 40;

struct IpPacket {
  IpAddress src;
  IpAddress dst;
  std::uint8_t protocol = 0;
  std::span<const std::uint8_t> payload;
};

// Parses an IPv4 or IPv6 packet. IPv4: header checksum verified, fragments refused, bytes beyond the
// total length ignored. IPv6: extension headers are not followed (the protocol is the next-header byte).
std::optional<IpPacket> parse_ip(std::span<const std::uint8_t> packet);

// Writes an IP header for a payload of payload_len bytes; returns the header length (20 or 40).
std::size_t write_ip_header(std::uint8_t* out, const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                            std::size_t payload_len, std::uint8_t hop_limit);
inline std::size_t ip_header_len(IpVersion v) { return v == IpVersion::kV4 ? kIpv4HeaderLen : kIpv6HeaderLen; }

namespace tcp_flags {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
}  // namespace tcp_flags

struct SackBlock {
  Seq left;
  Seq right;  // one past the last byte
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};

inline constexpr std::size_t kMaxSackBlocks = 4;

// A TCP header with the options the stack speaks: MSS, window scale, SACK-permitted and SACK blocks.
struct TcpHeader {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  Seq seq;
  Seq ack;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;
  bool sack_permitted = false;
  std::uint8_t sack_count = 0;
  std::array<SackBlock, kMaxSackBlocks> sack{};

  bool has(std::uint8_t f) const { return (flags & f) != 0; }
  std::size_t options_len() const;  // padded to a multiple of four
  std::size_t header_len() const { return kTcpHeaderLen + options_len(); }
};

struct TcpSegment {
  TcpHeader header;
  std::span<const std::uint8_t> payload;
  // Sequence space the segment occupies: payload plus one for SYN and one for FIN.
  std::size_t seq_len() const {
    return payload.size() + (header.has(tcp_flags::kSyn) ? 1 : 0) + (header.has(tcp_flags::kFin) ? 1 : 0);
  }
};

// Parses the TCP segment inside an IP packet, verifying its checksum. Unknown options are skipped;
// a malformed option list ends option parsing without refusing the segment.
std::optional<TcpSegment> parse_tcp(const IpPacket& ip);

// Writes a whole IP packet carrying a TCP segment whose payload is the concatenation of the given
// runs; returns the packet length. `out` must hold ip header + header.header_len() + payload bytes.
std::size_t write_tcp_packet(std::span<std::uint8_t> out, const IpAddress& src, const IpAddress& dst,
                             const TcpHeader& header, std::span<const std::uint8_t> payload1,
                             std::span<const std::uint8_t> payload2, std::uint8_t hop_limit);

}  // namespace qv::tcpip
