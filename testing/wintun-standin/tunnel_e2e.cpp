// tunnel-e2e: the Windows tunnel backend end to end under Wine. The factory creates "quorvanta0" on the
// stand-in wintun.dll (in bridge mode when QV_WINTUN_BRIDGE is set, so its packets reach a Linux TUN),
// the backend starts the packet threads and the real packet engine, and the engine's SOCKS5 endpoint is
// a stand-in server on loopback that sends every target to the same port on 127.0.0.1. The IP
// configuration goes to the fake table (Wine has no IP Helper writes). Prints "started", runs until its
// standard input ends, stops the backend and prints "stopped: ok" and the CONNECTs the endpoint saw.
#include <cstdio>
#include <iostream>
#include <string>

#include "qv-base/async.h"
#include "qv-tunnel/windows/backend.h"
#include "qv-tunnel/windows/ipconfig.h"
#include "testing/tun/socks_standin.h"
#include "testing/tunnel-fakes/fake_os.h"

int main() {
  using namespace qv;
  async::Runtime runtime;
  tun::StandinConfig socks_config;
  socks_config.map = [](const tun::Endpoint& target) -> std::optional<tun::Endpoint> {
    return tun::Endpoint(asio::ip::address_v4::loopback(), target.port());
  };
  auto socks = tun::SocksStandin::start(runtime.executor(), socks_config);
  if (!socks) {
    std::printf("failed: %s\n", socks.error().c_str());
    return 1;
  }
  fake::os().default_guid = ipconfig::kAdapterGuid;
  backend::WindowsBackendFactory factory(fake::api());
  controller::DnsServers dns{controller::DnsServers::Public{{asio::ip::make_address("1.1.1.1")}}};
  auto created = factory.create({dns, (*socks)->endpoint().port(), false, false});
  if (!created) {
    std::printf("failed: %s\n", created.error().c_str());
    return 1;
  }
  auto backend = std::move(*created);
  if (auto r = backend->start(dns); !r) {
    std::printf("failed: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  bool exited = backend->exited();
  auto stopped = controller::TunnelBackend::stop(std::move(backend));
  std::printf("stopped: %s; engine exited before: %s; connects %llu\n", stopped ? "ok" : stopped.error().c_str(),
              exited ? "yes" : "no", static_cast<unsigned long long>((*socks)->stats().connects));
  (*socks)->stop();
  return stopped ? 0 : 1;
}
