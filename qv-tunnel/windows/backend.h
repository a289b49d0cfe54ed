// The Windows tunnel: the factory creates the Wintun adapter "quorvanta0" with its addresses, the
// backend adds DNS servers, routes, strict DNS, the Wintun session, the two packet threads and the
// packet engine on a thread of its own ("qv-netstack"), and takes all of it down again on stop (or
// when destroyed without stop).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv-base/async.h"
#include "qv-controller/tunnel_backend.h"
#include "qv-tunnel/windows/device.h"
#include "qv-tunnel/windows/os_api.h"
#include "qv-tunnel/windows/strict_dns.h"
#include "qv-tunnel/windows/wintun.h"

namespace qv::backend {

inline constexpr const char* kIpv4Address = "198.18.0.1";
inline constexpr const char* kIpv6Address = "fd5e:2b17:9c40::1";
inline constexpr DWORD kSessionCapacity = 0x400000;
// How long the engine's runtime may go on with what is left once the engine has returned.
inline constexpr std::chrono::seconds kEngineShutdownGrace{1};

// The running part of a started tunnel. The engine's runtime is shut down by the engine thread but
// destroyed only once the packet threads have ended: until then they may still be waking one of the
// engine's tasks through the device, and a wake-up handed to a runtime that is gone reaches freed memory.
struct TunnelWorker {
  std::unique_ptr<async::Runtime> runtime;
  async::CancellationToken token;
  std::thread engine_thread;
  std::shared_ptr<std::atomic<bool>> engine_done;  // set as the engine thread's last act
  wintun::DeviceThreads threads;
};

class WindowsBackend final : public controller::TunnelBackend {
 public:
  WindowsBackend(const os::Api& api, wintun::ThreadStarter start_thread, std::uint16_t socks_port, std::uint64_t luid,
                 std::shared_ptr<wintun::WintunAdapter> adapter, bool strict_dns_wanted, bool ipv6);
  ~WindowsBackend() override;

  qv::expected<void, std::string> start(const controller::DnsServers& dns) override;
  bool exited() override;
  bool dns_managed() override;
  ipc::StrictDnsState strict_dns_status() override;
  ipc::StrictDnsState set_strict_dns(bool on) override;
  std::vector<controller::Notice> take_notices() override { return {}; }

  bool ipv6() const { return ipv6_; }
  std::uint64_t luid() const { return luid_; }

 protected:
  qv::expected<void, std::string> stop_and_clean_up() override { return clean_up(); }

 private:
  void apply_strict_dns();  // state mutex held
  ipc::StrictDnsState status_locked() const;
  std::string rollback(std::string failure);  // state mutex held
  qv::expected<void, std::string> clean_up();

  const os::Api& api_;
  wintun::ThreadStarter start_thread_;
  asio::ip::tcp::endpoint socks_endpoint_;
  std::uint64_t luid_;
  std::mutex mu_;
  std::unique_ptr<strict_dns::StrictDns> strict_;
  std::optional<std::string> strict_failure_;
  std::optional<TunnelWorker> worker_;
  std::shared_ptr<wintun::WintunSession> session_;
  std::shared_ptr<wintun::WintunAdapter> adapter_;
  bool strict_dns_wanted_;
  bool dns_managed_ = true;
  bool ipv6_;
};

class WindowsBackendFactory final : public controller::BackendFactory {
 public:
  explicit WindowsBackendFactory(const os::Api& api, wintun::ThreadStarter start_thread = wintun::start_named_thread)
      : api_(api), start_thread_(std::move(start_thread)) {}

  qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string> create(
      const controller::TunnelConfig& config) override;
  bool resolver_on_adapter() override { return true; }

 private:
  const os::Api& api_;
  wintun::ThreadStarter start_thread_;
  std::mutex mu_;
  std::shared_ptr<wintun::Wintun> library_;  // cached after the first successful load
};

// The service's factory, bound to the operating system.
std::shared_ptr<controller::BackendFactory> make_factory();

// The adapter's DNS servers for a start: the resolver's IP, or the public servers of the families the
// adapter has.
std::vector<asio::ip::address> filter_dns_by_family(const controller::DnsServers& dns, bool ipv6);

// Cancels the token, joins the engine thread, then the packet threads.
void stop_worker(TunnelWorker& worker);

}  // namespace qv::backend
