/*
 * Converts between the engine's socket addresses, the packet layer's endpoints and addresses,
 * display text and a hash value. Each function takes the IPv4 or IPv6 path by address family and
 * copies 4 or 16 raw address bytes.
 */
#include "qv-netstack/flow.h"

#include <cstring>

namespace qv::netstack {

std::string to_string(const SocketAddr& a) {
  const auto& ip = a.address();
  // IPv6 text is bracketed so the port's colon is not read as part of the address, e.g.
  // "[::1]:80".
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(a.port());
  return "[" + ip.to_string() + "]:" + std::to_string(a.port());
}

SocketAddr to_socket_addr(const tcpip::Endpoint& e) {
  if (e.addr.is_v4()) {
    return {asio::ip::address_v4({e.addr.bytes[0], e.addr.bytes[1], e.addr.bytes[2], e.addr.bytes[3]}), e.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), e.addr.bytes.data(), 16);
  return {asio::ip::address_v6(b), e.port};
}

tcpip::IpAddress to_ip(const asio::ip::address& a) {
  if (a.is_v4()) return tcpip::IpAddress::v4(a.to_v4().to_bytes().data());
  return tcpip::IpAddress::v6(a.to_v6().to_bytes().data());
}

std::size_t hash_value(const SocketAddr& a) {
  const auto& ip = a.address();
  // The port seeds the hash, then each address byte is xored in and multiplied: 4 bytes for IPv4,
  // 16 for IPv6.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ a.port();
  auto mix = [&h](const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  };
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    mix(b.data(), b.size());
  } else {
    auto b = ip.to_v6().to_bytes();
    mix(b.data(), b.size());
  }
  return static_cast<std::size_t>(h);
}

}  // namespace qv::netstack
