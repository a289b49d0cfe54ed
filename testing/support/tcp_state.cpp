#include "testing/support/tcp_state.h"

#include <thread>

#if defined(_WIN32)
#include <iphlpapi.h>

#include <vector>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace qv::testing {

namespace {
// The state for the system's own number of it, given the system's numbers of the two we tell apart.
TcpState state_of(unsigned long state, unsigned long fin_wait2, unsigned long closed) {
  if (state == fin_wait2) return TcpState::kFinWait2;
  if (state == closed) return TcpState::kClosed;
  return TcpState::kOther;
}

// SO_ERROR, read as Asio reads socket options.
struct SocketError {
  int value = 0;
  template <class Protocol>
  int level(const Protocol&) const {
    return SOL_SOCKET;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return SO_ERROR;
  }
  template <class Protocol>
  int* data(const Protocol&) {
    return &value;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof(value);
  }
  template <class Protocol>
  void resize(const Protocol&, std::size_t) {}
};
}  // namespace

#if defined(_WIN32)
TcpState tcp_state(asio::ip::tcp::socket& s) {
  std::error_code ec;
  const auto local = s.local_endpoint(ec);
  const auto remote = ec ? asio::ip::tcp::endpoint() : s.remote_endpoint(ec);
  if (ec) return TcpState::kClosed;
  if (!local.address().is_v4()) return TcpState::kOther;  // the table read here holds IPv4 only
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  while (rc == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size ? size : sizeof(MIB_TCPTABLE));
    size = static_cast<ULONG>(buffer.size());
    rc = GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, FALSE);
  }
  if (rc != NO_ERROR) return TcpState::kOther;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
  const auto addr = [](const asio::ip::tcp::endpoint& e) { return htonl(e.address().to_v4().to_uint()); };
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW& row = table->table[i];
    if (row.dwLocalAddr != addr(local) || (row.dwLocalPort & 0xFFFF) != htons(local.port()) ||
        row.dwRemoteAddr != addr(remote) || (row.dwRemotePort & 0xFFFF) != htons(remote.port()))
      continue;
    return state_of(row.dwState, MIB_TCP_STATE_FIN_WAIT2, MIB_TCP_STATE_CLOSED);
  }
  return TcpState::kClosed;
}
#else
TcpState tcp_state(asio::ip::tcp::socket& s) {
  tcp_info info{};
  socklen_t size = sizeof(info);
  if (getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return TcpState::kOther;
  return state_of(info.tcpi_state, TCP_FIN_WAIT2, TCP_CLOSE);
}
#endif

std::error_code pending_error(asio::ip::tcp::socket& s) {
  SocketError option;
  std::error_code ec;
  s.get_option(option, ec);
  return ec ? ec : std::error_code(option.value, asio::error::get_system_category());
}

bool wait_for_tcp_state(asio::ip::tcp::socket& s, TcpState state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (tcp_state(s) == state) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qv::testing
