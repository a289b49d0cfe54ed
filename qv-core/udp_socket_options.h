// Socket options of our UDP sockets that differ between systems.
#pragma once

#include <asio.hpp>

#include <system_error>

namespace qv {

// Stops Windows from reporting an ICMP port unreachable, caused by an earlier send, as a connection
// reset on the next receive (SIO_UDP_CONNRESET off), so one unreachable peer cannot end a socket
// that serves many. Linux reports no such error on an unconnected socket; there it does nothing.
// Returns the system's error when the control fails.
std::error_code disable_udp_connreset(asio::ip::udp::socket& socket);

}  // namespace qv
