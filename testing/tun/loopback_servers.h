// Servers on 127.0.0.1 that the engine's TUN tests and benchmark reach through the SOCKS5 stand-in:
//   sink    reads everything (checking the pattern unless told not to); after the client's FIN it answers
//           16 bytes, the byte count and the mismatch count (little-endian u64 each), and closes;
//   source  reads an 8-byte little-endian length, sends that many pattern bytes, closes;
//   echo    sends back what it reads; closes after the client does;
//   http    answers any request with a fixed page and closes;
//   refuse  refuses an upload as a hostile far end may: reads 64 KiB, answers a line (kRefusal), shuts
//           its sending side and, 20 ms later, closes with the rest unread (a reset);
//   dns     (UDP) answers any query with one A record, 192.0.2.1.
// Each TCP connection's end is recorded ("eof", "reset" or an error text), so tests can tell an orderly
// end from a reset.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/async.h"

namespace qv::tun {

class LoopbackServers {
 public:
  static constexpr const char* kPage = "hello from the far end\n";
  static constexpr const char* kRefusal = "upload refused\n";

  // Serves on `ex` until destroyed. `verify`: the sink checks and the source produces the pattern.
  LoopbackServers(async::Executor ex, bool verify = true);
  ~LoopbackServers();

  std::uint16_t sink_port() const { return sink_; }
  std::uint16_t source_port() const { return source_; }
  std::uint16_t echo_port() const { return echo_; }
  std::uint16_t http_port() const { return http_; }
  std::uint16_t refuse_port() const { return refuse_; }
  std::uint16_t dns_port() const { return dns_; }
  // Accepts and then neither reads nor sends.
  std::uint16_t hang_port() const { return hang_; }

  // How each accepted connection ended so far, in order of acceptance; empty while it runs.
  std::vector<std::string> endings() const;
  std::size_t accepted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t sink_ = 0, source_ = 0, echo_ = 0, http_ = 0, refuse_ = 0, dns_ = 0, hang_ = 0;
};

}  // namespace qv::tun
