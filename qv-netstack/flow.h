// Socket addresses as the engine uses them, and FlowKey, the key of one TCP connection or UDP flow
// (the guest's source and the destination it addressed).
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <functional>
#include <string>

#include "qv-netstack/tcpip/wire.h"

namespace qv::netstack {

// An IP address and a port. IPv6 ones the engine builds carry flow information 0 and scope 0, so
// addresses taken from packets and from sockets compare equal.
using SocketAddr = asio::ip::tcp::endpoint;

// "192.0.2.1:80", "[2001:db8::1]:443".
std::string to_string(const SocketAddr& a);

SocketAddr to_socket_addr(const tcpip::Endpoint& e);
tcpip::IpAddress to_ip(const asio::ip::address& a);
inline asio::ip::udp::endpoint to_udp(const SocketAddr& a) { return {a.address(), a.port()}; }
inline SocketAddr from_udp(const asio::ip::udp::endpoint& a) { return {a.address(), a.port()}; }

std::size_t hash_value(const SocketAddr& a);

}  // namespace qv::netstack

namespace qv::stack {

struct FlowKey {
  netstack::SocketAddr client;  // the guest's source address and port
  netstack::SocketAddr target;  // the destination address and port the guest addressed
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const {
    return netstack::hash_value(k.client) * 0x9E3779B97F4A7C15ULL ^ netstack::hash_value(k.target);
  }
};

}  // namespace qv::stack
