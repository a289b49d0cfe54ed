// The tunnel as the controller drives it: a factory that turns a tunnel configuration into a backend, and
// the backend that starts the tunnel, answers questions about it and takes it down. The Windows backend
// (qv-tunnel) implements both; tests bind their own.
//
// The controller owns each backend exclusively and calls `create`, `start`, `stop` and `set_strict_dns`
// on the blocking pool; the quick queries it calls from its own task. A backend destroyed without `stop`
// cleans up by itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "qv-base/expected.h"
#include "qv-ipc/status.h"

namespace qv::controller {

// Which DNS servers the tunnel adapter gets.
struct DnsServers {
  // The local resolver's address; its IP becomes the adapter's DNS server (the port is not used).
  struct Phone {
    asio::ip::tcp::endpoint address;
    friend bool operator==(const Phone&, const Phone&) = default;
  };
  // Public servers reached through the tunnel, always `fallback_dns_servers()`.
  struct Public {
    std::vector<asio::ip::address> servers;
    friend bool operator==(const Public&, const Public&) = default;
  };
  using Value = std::variant<Phone, Public>;
  Value value;
  friend bool operator==(const DnsServers&, const DnsServers&) = default;
};

// What the backend factory receives.
struct TunnelConfig {
  DnsServers dns;
  std::uint16_t socks_port = 0;  // the port of the tunnel's SOCKS relay
  bool tunnel_flag = false;      // copied unchanged from the controller configuration
  bool strict_dns = false;       // the settings' strict DNS at the time of connect
};

// A backend notice, one byte: 0 means the bypass is unavailable, any other value that a bypass update
// failed.
using Notice = std::uint8_t;

class TunnelBackend {
 public:
  virtual ~TunnelBackend() = default;

  // Clean-up, then destruction; the clean-up's first error text.
  static qv::expected<void, std::string> stop(std::unique_ptr<TunnelBackend> backend) {
    return backend->stop_and_clean_up();
  }

  virtual qv::expected<void, std::string> start(const DnsServers& dns) = 0;
  virtual bool exited() = 0;
  virtual bool dns_managed() = 0;
  virtual ipc::StrictDnsState strict_dns_status() = 0;
  virtual ipc::StrictDnsState set_strict_dns(bool wanted) = 0;
  virtual std::vector<Notice> take_notices() = 0;

 protected:
  // `stop`'s work; the backend is destroyed right after it returns.
  virtual qv::expected<void, std::string> stop_and_clean_up() = 0;
};

class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  virtual qv::expected<std::unique_ptr<TunnelBackend>, std::string> create(const TunnelConfig& config) = 0;
  // True when the local resolver listens on the adapter's own address, so it can start only after
  // `create` and before `start`.
  virtual bool resolver_on_adapter() = 0;
};

}  // namespace qv::controller
