#include "qv-core/udp_socket_options.h"

#if defined(_WIN32)
#include <mswsock.h>
#include <winsock2.h>
#endif

namespace qv {

std::error_code disable_udp_connreset(asio::ip::udp::socket& socket) {
#if defined(_WIN32)
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &returned, nullptr,
                 nullptr) == SOCKET_ERROR)
    return {::WSAGetLastError(), asio::error::get_system_category()};
  return {};
#else
  (void)socket;
  return {};
#endif
}

}  // namespace qv
