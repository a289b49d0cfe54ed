/*
 * Implements both socket helpers, with the Windows forms behind _WIN32: a WSAIoctl that turns UDP
 * connection-reset reports off, and access-denied counted as address-in-use. On other systems the
 * first returns no error and the second matches address-in-use only.
 */
#include "qv-phone/socket_options.h"

#ifdef _WIN32
#include <winsock2.h>
// winsock2.h first
#include <mswsock.h>
#endif

namespace qv::socket_options {

std::error_code disable_udp_connreset(asio::ip::udp::socket& socket) {
#ifdef _WIN32
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                 nullptr) == SOCKET_ERROR) {
    return std::error_code(::WSAGetLastError(), asio::error::get_system_category());
  }
#else
  (void)socket;
#endif
  return {};
}

bool is_address_in_use(const std::error_code& ec) {
  if (ec == asio::error::address_in_use) return true;
#ifdef _WIN32
  if (ec == asio::error::access_denied) return true;
#endif
  return false;
}

}  // namespace qv::socket_options
