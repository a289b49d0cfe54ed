// A tunnel backend for Linux test runs: the controller's BackendFactory and TunnelBackend on a TUN
// device in a named network namespace, set up the way the Windows backend sets up its adapter, so the
// controller carries real traffic on Linux.
//
// - create: a TUN device (default "quorvanta0") in the calling thread's network namespace, up, MTU 1500,
//   with 198.18.0.1/32 and, where the kernel allows, fd5e:2b17:9c40::1/128.
// - start: the namespace's resolver configuration points at the DNS servers; the routes 0.0.0.0/1 and
//   128.0.0.0/1 (and ::/1 and 8000::/1 with IPv6) go through the device; the packet engine
//   (netstack::run) runs on the device against 127.0.0.1 at the tunnel's SOCKS port.
// - stop (or destruction): the engine stops, the routes go, the resolver configuration is put back as it
//   was, and the device is removed.
//
// Only a named namespace (one under /run/netns, as `ip netns add` makes) is ever changed: in any other
// namespace, the machine's own included, `create` refuses before touching anything. The resolver
// configuration is that namespace's /etc/netns/NAME/resolv.conf, which `ip netns exec NAME` binds over
// /etc/resolv.conf for the programs it starts; it is rewritten in place, so programs started while the
// file already existed see every change. The machine's own /etc/resolv.conf is never touched.
//
// The local resolver listens on the device's address (resolver_on_adapter), DNS is managed, strict DNS
// is not available (Off, or Disabled when not wanted), and there are no notices.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qv-base/expected.h"
#include "qv-controller/tunnel_backend.h"

namespace qv::linux_backend {

inline constexpr const char* kDevice = "quorvanta0";
inline constexpr const char* kIpv4Address = "198.18.0.1";
inline constexpr const char* kIpv6Address = "fd5e:2b17:9c40::1";
inline constexpr std::string_view kLogTarget = "qv_testing::linux_backend";
// The strict-DNS state's reason while strict DNS is wanted.
inline constexpr std::string_view kStrictUnavailable = "not available on Linux";

struct Options {
  std::string device = kDevice;
  int mtu = 1500;
  // Where the per-namespace configuration lives (`ip netns` uses /etc/netns); tests may point it
  // elsewhere.
  std::filesystem::path netns_etc = "/etc/netns";
};

// The name under /run/netns of the calling thread's network namespace; none when it has no name there.
std::optional<std::string> current_netns_name();

// The resolv.conf text for these servers: one "nameserver" line each (the port of a resolver address
// is not used), IPv6 entries of a public list only when `ipv6`.
std::string resolv_conf_text(const controller::DnsServers& dns, bool ipv6);

class LinuxBackendFactory final : public controller::BackendFactory {
 public:
  explicit LinuxBackendFactory(Options options = {}) : options_(std::move(options)) {}
  qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string> create(
      const controller::TunnelConfig& config) override;
  bool resolver_on_adapter() override { return true; }

 private:
  Options options_;
};

}  // namespace qv::linux_backend
