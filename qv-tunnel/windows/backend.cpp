/*
 * Brings up the Windows tunnel. The factory loads Wintun once, shares it, creates the adapter and
 * sets up its addresses; IPv4 is required and IPv6 optional. start sets the DNS servers and the
 * split default routes, applies strict DNS, and opens a session. It then starts the packet threads
 * and an engine thread on their own runtime, all tied to one cancellation token. rollback undoes a
 * failed start, so start can be tried again; clean_up undoes everything once, and the destructor
 * calls it when stop never did. The backend's state is guarded by mu_.
 */
#include "qv-tunnel/windows/backend.h"

#include <fmt/format.h>

#include "qv-base/log.h"
#include "qv-netstack/engine.h"
#include "qv-tunnel/windows/ipconfig.h"

namespace qv::backend {

namespace {

constexpr std::string_view kTarget = "qv_platform::windows::backend";
constexpr std::string_view kAdapter = ipconfig::kAdapterName;
// The two /1 halves cover every IPv4 address and, being more specific than a /0 default route, win
// over it without removing it.
constexpr const char* kRoutesV4[] = {"0.0.0.0/1", "128.0.0.0/1"};
// The same split for IPv6, added only when IPv6 was set up.
constexpr const char* kRoutesV6[] = {"::/1", "8000::/1"};

// The body of "qv-netstack": the engine to completion on its own runtime, then the token cancelled so
// that the packet threads stop with it.
void engine_thread(async::Runtime* runtime, device::PacketDevice device, netstack::EngineConfig config,
                   async::CancellationToken token, std::shared_ptr<std::atomic<bool>> done) {
  // The engine stops on the same token as the packet threads, so one cancel ends them all.
  config.shutdown = token;
  qv::expected<void, IoError> result;
  // Exceptions become an IoError, so the thread always reaches the cancel and shutdown below.
  try {
    result = runtime->block_on(netstack::run(std::move(device), std::move(config)));
  } catch (const std::exception& e) {
    result = qv::unexpected(IoError(IoErrorKind::Other, e.what()));
  }
  if (!result) {
    QV_WARN(kTarget, "the forwarding engine failed: {}", result.error().text());
  } else if (!token.is_cancelled()) {
    QV_WARN(kTarget, "the forwarding engine stopped on its own");
  }
  // Cancelled even after a failure, so the packet threads stop with the engine.
  token.cancel();
  // Sessions that are still closing their streams get a moment; what is left after it is dropped. The
  // runtime itself goes with the worker, after the packet threads.
  runtime->shutdown(kEngineShutdownGrace);
  // Set only after the runtime shutdown; exited() reads it.
  done->store(true);
}

}  // namespace

std::vector<asio::ip::address> filter_dns_by_family(const controller::DnsServers& dns, bool ipv6) {
  // A phone's DNS server is used whatever the family.
  if (const auto* phone = std::get_if<controller::DnsServers::Phone>(&dns.value)) return {phone->address.address()};
  std::vector<asio::ip::address> out;
  for (const auto& a : std::get<controller::DnsServers::Public>(dns.value).servers) {
    // IPv6 servers are kept only when IPv6 was set up: a v4 and a v6 public server with ipv6 false
    // leave just the v4 one.
    if (a.is_v4() || ipv6) out.push_back(a);
  }
  return out;
}

// The runtime is destroyed only after the engine thread and the packet threads that use it have
// been joined.
void stop_worker(TunnelWorker& worker) {
  worker.token.cancel();
  if (worker.engine_thread.joinable()) worker.engine_thread.join();
  wintun::join_threads(worker.threads);
  worker.runtime.reset();
}

// ---- Factory ----

qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string> WindowsBackendFactory::create(
    const controller::TunnelConfig& config) {
  // One library per factory, shared by every backend it makes; a failed load is not stored, so the
  // next create tries again.
  std::shared_ptr<wintun::Wintun> library;
  {
    std::lock_guard lk(mu_);
    if (!library_) {
      auto loaded = wintun::load_with_hint();
      if (!loaded) return qv::unexpected(loaded.error().text());
      library_ = *loaded;
    }
    library = library_;
  }
  auto adapter = wintun::create_adapter(library, kAdapter, ipconfig::kTunnelType, ipconfig::kAdapterGuid);
  if (!adapter) {
    // An existing adapter of this name points to another running instance.
    if (adapter.error().kind() == IoErrorKind::AlreadyExists) {
      return qv::unexpected(fmt::format("{} already exists; is another Quorvanta running?", kAdapter));
    }
    return qv::unexpected(fmt::format("can't create {}: {}", kAdapter, adapter.error().text()));
  }
  std::uint64_t luid = (*adapter)->luid();

  // The IPv4 address is added only once the interface is configured, as a /32 host address.
  auto v4 = ipconfig::configure_interface(api_, luid, ipconfig::Family::V4);
  if (v4) v4 = ipconfig::add_address(api_, luid, asio::ip::make_address(kIpv4Address), 32);
  if (!v4) return qv::unexpected(fmt::format("can't set up IPv4 on {}: {}", kAdapter, v4.error().text()));

  auto v6 = ipconfig::configure_interface(api_, luid, ipconfig::Family::V6);
  if (v6) v6 = ipconfig::add_address(api_, luid, asio::ip::make_address(kIpv6Address), 128);
  // An IPv6 failure is only logged; whether IPv6 succeeded is passed on and decides the IPv6
  // routes and DNS servers.
  if (!v6) QV_WARN(kTarget, "IPv6 not set up on {}: {}", kAdapter, v6.error().text());

  return std::make_unique<WindowsBackend>(api_, start_thread_, config.socks_port, luid, std::move(*adapter),
                                          config.strict_dns, v6.has_value());
}

// ---- Backend ----

WindowsBackend::WindowsBackend(const os::Api& api, wintun::ThreadStarter start_thread, std::uint16_t socks_port,
                               std::uint64_t luid, std::shared_ptr<wintun::WintunAdapter> adapter,
                               bool strict_dns_wanted, bool ipv6)
    : api_(api),
      start_thread_(std::move(start_thread)),
      socks_endpoint_(asio::ip::address_v4::loopback(), socks_port),
      luid_(luid),
      adapter_(std::move(adapter)),
      strict_dns_wanted_(strict_dns_wanted),
      ipv6_(ipv6) {}

// adapter_ is still set only if clean_up never ran, since clean_up clears it first.
WindowsBackend::~WindowsBackend() {
  if (!adapter_) return;
  QV_WARN(kTarget, "{} dropped without stop; cleaning up", kAdapter);
  if (auto r = clean_up(); !r) QV_WARN(kTarget, "{}", r.error());
}

qv::expected<void, std::string> WindowsBackend::start(const controller::DnsServers& dns) {
  std::lock_guard lk(mu_);
  // A worker or session means a start already ran; rollback clears both, so a start that failed
  // can be retried.
  if (worker_ || session_) return qv::unexpected(std::string("the tunnel is already finished"));

  auto servers = filter_dns_by_family(dns, ipv6_);
  // When the servers can't be set they are cleared instead, and DNS counts as unmanaged, which
  // makes strict DNS refuse below.
  if (auto r = ipconfig::set_dns_servers(api_, ipconfig::kAdapterGuid, servers); !r) {
    QV_WARN(kTarget, "can't set {}'s DNS servers ({}); running without managed DNS", kAdapter, r.error().text());
    dns_managed_ = false;
    (void)ipconfig::set_dns_servers(api_, ipconfig::kAdapterGuid, {});
  }

  std::vector<const char*> routes(std::begin(kRoutesV4), std::end(kRoutesV4));
  if (ipv6_) routes.insert(routes.end(), std::begin(kRoutesV6), std::end(kRoutesV6));
  for (const char* route : routes) {
    // Any failed route rolls back, and rollback deletes every route on the adapter, including
    // those already added.
    if (auto r = ipconfig::add_route(api_, luid_, route); !r) {
      return qv::unexpected(rollback(fmt::format("can't add route {}: {}", route, r.error().text())));
    }
  }

  // Strict DNS failing does not fail the start; the reason is recorded for status_locked.
  apply_strict_dns();

  // adapter_ is null after clean_up, so a start after stop fails here.
  if (!adapter_) return qv::unexpected(rollback(fmt::format("{} is already stopped", kAdapter)));
  auto session = wintun::start_session(adapter_, kSessionCapacity);
  if (!session) {
    return qv::unexpected(rollback(fmt::format("can't start a session on {}: {}", kAdapter, session.error().text())));
  }
  session_ = *session;

  std::unique_ptr<async::Runtime> runtime;
  try {
    runtime = std::make_unique<async::Runtime>(netstack::runtime_options());
  } catch (const std::exception& e) {
    return qv::unexpected(rollback(fmt::format("can't start the forwarding engine: {}", e.what())));
  }
  async::CancellationToken token;

  // The packet threads start first and hand back the engine's end of the device.
  auto started = wintun::start_threads(session_, token, start_thread_);
  if (!started) {
    return qv::unexpected(rollback(fmt::format("can't start the forwarding engine: {}", started.error().text())));
  }
  auto& [engine_end, threads] = *started;

  netstack::EngineConfig config;
  config.tcp_idle_timeout = std::chrono::seconds(1800);
  config.udp_idle_timeout = std::chrono::seconds(30);
  config.socks_proxy = socks_endpoint_;
  config.mtu = 1500;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The engine gets the runtime as a raw pointer; this holds because stop_worker joins the engine
  // thread before freeing the runtime.
  auto engine = start_thread_("qv-netstack", [rt = runtime.get(), dev = std::move(engine_end), cfg = std::move(config),
                                              t = token, done]() mutable {
    engine_thread(rt, std::move(dev), std::move(cfg), std::move(t), std::move(done));
  });
  // worker_ does not exist yet, so rollback would not stop these threads: they are cancelled and
  // joined here, and the runtime is freed on return.
  if (!engine) {
    token.cancel();
    wintun::join_threads(threads);
    return qv::unexpected(rollback(fmt::format("can't start the forwarding engine: {}", engine.error().text())));
  }
  // The worker is recorded only once every thread has started.
  worker_.emplace(TunnelWorker{std::move(runtime), token, std::move(*engine), std::move(done), std::move(threads)});
  return {};
}

// Returns the failure text unchanged, so callers can wrap the rollback in their error.
std::string WindowsBackend::rollback(std::string failure) {
  strict_.reset();
  if (worker_) {
    stop_worker(*worker_);
    worker_.reset();
  }
  // Routes are deleted only if the adapter's LUID still checks out.
  auto routes = ipconfig::check_luid(api_, luid_);
  if (routes) routes = ipconfig::delete_routes(api_, luid_);
  if (!routes) QV_WARN(kTarget, "removing {}'s routes: {}", kAdapter, routes.error().text());
  if (auto r = ipconfig::set_dns_servers(api_, ipconfig::kAdapterGuid, {}); !r) {
    QV_WARN(kTarget, "clearing {}'s DNS servers: {}", kAdapter, r.error().text());
  }
  // Reset so the next start tries to manage DNS again.
  dns_managed_ = true;
  session_.reset();
  return failure;
}

// Expects mu_ held; it leaves either strict_ set or a recorded reason.
void WindowsBackend::apply_strict_dns() {
  if (!strict_dns_wanted_) {
    QV_INFO(kTarget, "strict DNS off in settings");
    strict_failure_.reset();
    return;
  }
  if (!dns_managed_) {
    QV_WARN(kTarget, "strict DNS off: {}'s DNS servers aren't managed", kAdapter);
    strict_failure_ = fmt::format("{}'s DNS servers aren't managed", kAdapter);
    return;
  }
  auto rules = strict_dns::StrictDns::create(api_, luid_);
  if (!rules) {
    QV_WARN(kTarget, "strict DNS off ({}); DNS queries may also go to other adapters' servers", rules.error().text());
    strict_failure_ = rules.error().text();
    return;
  }
  QV_INFO(kTarget, "strict DNS on: port 53 blocked on physical adapters ({} virtual exempt)",
          (*rules)->exempt_adapters().size());
  strict_.reset();
  strict_ = std::move(*rules);
  strict_failure_.reset();
}

ipc::StrictDnsState WindowsBackend::status_locked() const {
  if (!strict_dns_wanted_) return ipc::StrictDnsState::Disabled{};
  if (strict_) return ipc::StrictDnsState::On{};
  // Wanted but never tried, as before a start, reads as off with "not started".
  return ipc::StrictDnsState::Off{strict_failure_.value_or("not started")};
}

bool WindowsBackend::exited() {
  std::lock_guard lk(mu_);
  // False until a worker exists; true once the engine thread has shut down its runtime.
  return worker_ && worker_->engine_done->load();
}

bool WindowsBackend::dns_managed() {
  std::lock_guard lk(mu_);
  return dns_managed_;
}

ipc::StrictDnsState WindowsBackend::strict_dns_status() {
  std::lock_guard lk(mu_);
  return status_locked();
}

ipc::StrictDnsState WindowsBackend::set_strict_dns(bool on) {
  std::lock_guard lk(mu_);
  strict_dns_wanted_ = on;
  if (on) {
    // Rules are applied only while the tunnel runs; otherwise start applies them.
    if (adapter_ && session_ && !strict_) apply_strict_dns();
  } else {
    // Logs only when rules actually existed and were removed.
    if (std::exchange(strict_, nullptr)) QV_INFO(kTarget, "strict DNS turned off in settings; rules removed");
    strict_failure_.reset();
  }
  return status_locked();
}

qv::expected<void, std::string> WindowsBackend::clean_up() {
  // Taking the adapter makes clean_up run once; later calls, such as the destructor after stop,
  // return success.
  auto adapter = std::exchange(adapter_, nullptr);
  if (!adapter) return {};
  strict_.reset();
  if (worker_) {
    stop_worker(*worker_);
    worker_.reset();
  }
  std::optional<std::string> first;
  if (auto r = ipconfig::set_dns_servers(api_, ipconfig::kAdapterGuid, {}); !r) {
    // A failure to clear DNS counts only when this backend managed the servers; otherwise it is
    // only logged at debug level.
    if (dns_managed_) {
      first = fmt::format("can't clear {}'s DNS servers: {}", kAdapter, r.error().text());
    } else {
      QV_DEBUG(kTarget, "clearing {}'s DNS servers: {}", kAdapter, r.error().text());
    }
  }
  // Only the first error is returned; later ones are dropped.
  if (auto r = ipconfig::remove_addresses_and_routes(api_, luid_); !r && !first) {
    first = fmt::format("can't remove {}'s routes and addresses: {}", kAdapter, r.error().text());
  }
  // The session is released before the adapter it runs on.
  session_.reset();
  adapter.reset();
  if (first) return qv::unexpected(*first);
  return {};
}

}  // namespace qv::backend
