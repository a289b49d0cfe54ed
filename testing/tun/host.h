// A stack instance on a TUN file descriptor with the harness apps on top, run on its own thread:
//   echo (port 7)   sends back what it receives and closes after the peer does;
//   sink (port 9)   checks what it receives against the pattern; after the peer's FIN it answers
//                   16 bytes (little-endian byte count and mismatch count) and closes;
//   source (port 19) reads an 8-byte little-endian length, sends that many pattern bytes, closes.
// Like the packet engine, it creates a listening socket per incoming SYN on the exact destination
// address and port, and replaces a socket in TIME-WAIT when a new SYN arrives for its four-tuple.
// Faults (drop, duplicate, reorder, corrupt) can be injected between TUN and stack in both directions.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "qv-netstack/tcpip/interface.h"

namespace qv::tun {

struct Faults {
  double drop = 0;     // fraction of packets dropped
  double dup = 0;      // fraction sent twice
  double reorder = 0;  // fraction held back and sent after the next packet
  double corrupt = 0;  // fraction with one byte flipped
};

struct HostConfig {
  std::size_t mtu = 1500;
  std::size_t buffer_size = 256 * 1024;  // each way, per socket, as the engine gives
  tcpip::TcpConfig tcp;
  std::optional<tcpip::Duration> socket_timeout = std::chrono::seconds(60);
  std::uint16_t echo_port = 7;
  std::uint16_t sink_port = 9;
  std::uint16_t source_port = 19;
  Faults inbound;   // TUN to stack
  Faults outbound;  // stack to TUN
  std::uint64_t seed = 1;
  // Pattern bytes from the source and checked by the sink; off, the source sends a fixed buffer and
  // the sink only counts (for benchmarks, where the pattern would cost more than the stack).
  bool verify = true;
};

struct HostStats {
  std::uint64_t accepted = 0;  // connections that left SYN-RECEIVED
  std::uint64_t finished = 0;  // connections removed
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
  std::uint64_t sink_mismatches = 0;
  std::size_t sockets = 0;  // sockets in the set now
  double cpu_seconds = 0;   // CPU time of the host thread (user and system)
};

struct SocketView {
  tcpip::TcpState state;
  std::optional<tcpip::Endpoint> local;
  std::optional<tcpip::Endpoint> remote;
};

class StackHost {
 public:
  // Takes ownership of the TUN descriptor (non-blocking, no packet information).
  StackHost(int tun_fd, HostConfig config);
  ~StackHost();
  StackHost(const StackHost&) = delete;
  StackHost& operator=(const StackHost&) = delete;

  void start();  // runs on a thread of its own
  void stop();
  void set_faults(const Faults& inbound, const Faults& outbound);
  HostStats stats();
  std::vector<SocketView> sockets();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace qv::tun
