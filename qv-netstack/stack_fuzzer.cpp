// Feeds packets built from the input to the stack's intake and polls it. Invariants: no crash, at most
// 512 TCP connections, and every packet the stack sends is well formed and fits the MTU. The UDP
// sessions intake starts are queued on an executor that never runs, so nothing leaves the process.
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>

#include "qv-netstack/stack.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  asio::io_context never_run;
  auto [tx, rx] = async::channel<device::Packet>(16);
  async::CancellationToken token;
  netstack::EngineConfig config;
  config.mtu = 1280;
  config.socks_proxy = netstack::SocketAddr(asio::ip::address_v4::loopback(), 1);
  {
    stack::Stack st(config, tx, token, never_run.get_executor());
    // The input is a sequence of packets, each preceded by a 2-byte big-endian length.
    std::size_t i = 0;
    while (i + 2 <= size) {
      std::size_t n = std::min<std::size_t>(std::size_t{data[i]} << 8 | data[i + 1], size - i - 2);
      st.intake(device::Packet(data + i + 2, data + i + 2 + n));
      i += 2 + n;
      check(st.pending_count() + st.session_count() <= stack::kMaxTcpSessions);
    }
    st.poll();
    for (const auto& p : st.take_tx()) {
      check(p.size() <= config.mtu);
      auto ip = tcpip::parse_ip(p);
      check(ip.has_value());
      check(tcpip::parse_tcp(*ip).has_value());
    }
    st.abort_all();
    token.cancel();
  }
  return 0;
}
