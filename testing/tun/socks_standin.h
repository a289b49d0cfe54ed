// A small, fast SOCKS5 server for the packet engine's tests and benchmark, standing in for the local
// relay and the phone behind it: no-auth greeting, CONNECT (IPv4, IPv6) relayed both ways with half-close
// and resets passed on, and UDP ASSOCIATE answered the way the relay answers the engine (05 00 00 01,
// 127.0.0.1 and a UDP port), with SOCKS5 UDP datagrams relayed to their targets. Targets go through a
// map, so a guest's destination can be served by a server on this machine. Portable.
#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qv-base/async.h"
#include "qv-base/expected.h"

namespace qv::tun {

using Endpoint = asio::ip::tcp::endpoint;

struct StandinConfig {
  // Where a target really is; none refuses it (CONNECT answered with reply code 5, datagrams dropped).
  // Unset: every target as it is.
  std::function<std::optional<Endpoint>(const Endpoint& target)> map;
  // Bytes read at once when relaying a stream.
  std::size_t buffer_size = 64 * 1024;
  // A wait before each request is answered (a slow phone).
  std::chrono::milliseconds reply_delay{0};
};

// A target map that sends a target whose port is a key of `ports` to that key's value on 127.0.0.1 and
// refuses the rest.
inline std::function<std::optional<Endpoint>(const Endpoint&)> loopback_ports(
    std::map<std::uint16_t, std::uint16_t> ports) {
  return [ports = std::move(ports)](const Endpoint& t) -> std::optional<Endpoint> {
    auto it = ports.find(t.port());
    if (it == ports.end()) return std::nullopt;
    return Endpoint(asio::ip::address_v4::loopback(), it->second);
  };
}

struct StandinStats {
  std::uint64_t connects = 0;               // CONNECT requests
  std::uint64_t refused = 0;                // CONNECTs answered with an error
  std::uint64_t associations = 0;           // UDP ASSOCIATE requests (refused ones too)
  std::uint64_t resets = 0;                 // streams that ended with a reset passed on
  std::int64_t open_streams = 0;            // relayed CONNECTs now open
  std::optional<Endpoint> last_udp_client;  // where the last association's datagrams came from
};

class SocksStandin {
 public:
  // Listens on 127.0.0.1:0 and serves on `ex` until stopped or destroyed.
  static qv::expected<std::unique_ptr<SocksStandin>, std::string> start(async::Executor ex, StandinConfig config = {});
  ~SocksStandin();
  SocksStandin(const SocksStandin&) = delete;
  SocksStandin& operator=(const SocksStandin&) = delete;

  Endpoint endpoint() const { return endpoint_; }
  StandinStats stats() const;
  // Stops accepting and resets every open stream.
  void stop();
  // Ends every UDP association now open by closing its control stream.
  void end_associations();
  // While on, UDP ASSOCIATE is answered with reply code 7 (as the relay answers when the phone refuses).
  void refuse_associations(bool on);

  struct State;

 private:
  SocksStandin() = default;
  Endpoint endpoint_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::tun
