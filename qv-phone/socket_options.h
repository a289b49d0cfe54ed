// Socket options whose form differs between Windows and other systems.
#pragma once

#include <asio.hpp>

#include <system_error>

namespace qv::socket_options {

// Stops Windows from reporting an ICMP port-unreachable (caused by an earlier send) as a connection
// reset on the next receive of a UDP socket. Does nothing elsewhere, where unconnected UDP sockets never
// see such errors. The system's error when the control fails.
std::error_code disable_udp_connreset(asio::ip::udp::socket& socket);

// Whether a bind (or listen) failed because the address is taken: address-in-use, and on Windows also
// the access-denied that a port held for exclusive use gives.
bool is_address_in_use(const std::error_code& ec);

}  // namespace qv::socket_options
