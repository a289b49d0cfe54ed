// tun-harness: runs a stack instance with the echo, sink and source apps on a TUN device, or (--engine)
// the packet engine towards a SOCKS5 endpoint, either in a network namespace it creates (with the TUN,
// its MTU and routes) or on an existing TUN given by name. See README.md for the command line.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "testing/tun/engine_host.h"
#include "testing/tun/host.h"
#include "testing/tun/netns.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;  // set by the signal handler only
void on_signal(int) { g_stop = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: tun-harness [--netns NAME] [--dev NAME] [--mtu N] | --attach DEV [--mtu N]\n"
               "                   [--echo-port P] [--sink-port P] [--source-port P] [--timeout SECONDS]\n"
               "                   [--drop F] [--dup F] [--reorder F] [--corrupt F]   (both directions)\n"
               "                   [--drop-in F] [--drop-out F] [--dup-in F] [--dup-out F]\n"
               "                   [--reorder-in F] [--reorder-out F] [--corrupt-in F] [--corrupt-out F]\n"
               "                   [--seed N]\n"
               "       tun-harness --engine --socks HOST:PORT [--netns NAME] [--dev NAME] [--mtu N] | --attach DEV\n"
               "                   [--tcp-idle SECONDS] [--udp-idle SECONDS] [--engine-netns NAME]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string netns_name = "qvtun-" + std::to_string(::getpid());
  std::string dev = "qvtun0";
  std::optional<std::string> attach;
  qv::tun::HostConfig config;
  bool engine = false;
  std::optional<std::string> socks;
  std::optional<std::string> engine_netns;
  qv::netstack::EngineConfig engine_config;
  auto fraction = [](const char* v) { return std::strtod(v, nullptr); };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    }
    if (a == "--engine") {
      engine = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const char* v = argv[++i];
    if (a == "--netns")
      netns_name = v;
    else if (a == "--dev")
      dev = v;
    else if (a == "--attach")
      attach = v;
    else if (a == "--mtu")
      config.mtu = std::strtoul(v, nullptr, 10);
    else if (a == "--echo-port")
      config.echo_port = static_cast<std::uint16_t>(std::atoi(v));
    else if (a == "--sink-port")
      config.sink_port = static_cast<std::uint16_t>(std::atoi(v));
    else if (a == "--source-port")
      config.source_port = static_cast<std::uint16_t>(std::atoi(v));
    else if (a == "--timeout")
      config.socket_timeout = std::chrono::seconds(std::atoi(v));
    else if (a == "--seed")
      config.seed = std::strtoull(v, nullptr, 10);
    else if (a == "--socks")
      socks = v;
    else if (a == "--engine-netns")
      engine_netns = v;
    else if (a == "--tcp-idle")
      engine_config.tcp_idle_timeout = std::chrono::seconds(std::atoi(v));
    else if (a == "--udp-idle")
      engine_config.udp_idle_timeout = std::chrono::seconds(std::atoi(v));
    else if (a == "--drop")
      config.inbound.drop = config.outbound.drop = fraction(v);
    else if (a == "--dup")
      config.inbound.dup = config.outbound.dup = fraction(v);
    else if (a == "--reorder")
      config.inbound.reorder = config.outbound.reorder = fraction(v);
    else if (a == "--corrupt")
      config.inbound.corrupt = config.outbound.corrupt = fraction(v);
    else if (a == "--drop-in")
      config.inbound.drop = fraction(v);
    else if (a == "--drop-out")
      config.outbound.drop = fraction(v);
    else if (a == "--dup-in")
      config.inbound.dup = fraction(v);
    else if (a == "--dup-out")
      config.outbound.dup = fraction(v);
    else if (a == "--reorder-in")
      config.inbound.reorder = fraction(v);
    else if (a == "--reorder-out")
      config.outbound.reorder = fraction(v);
    else if (a == "--corrupt-in")
      config.inbound.corrupt = fraction(v);
    else if (a == "--corrupt-out")
      config.outbound.corrupt = fraction(v);
    else {
      usage();
      return 2;
    }
  }
  if (config.mtu < 1280 || config.mtu > 65535) {
    std::fprintf(stderr, "tun-harness: mtu must be 1280..65535\n");
    return 2;
  }
  if (engine) {
    std::error_code ec;
    auto colon = socks ? socks->rfind(':') : std::string::npos;
    if (colon != std::string::npos) {
      std::string host = socks->substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      engine_config.socks_proxy = {asio::ip::make_address(host, ec),
                                   static_cast<std::uint16_t>(std::atoi(socks->c_str() + colon + 1))};
    }
    if (colon == std::string::npos || ec || engine_config.socks_proxy.port() == 0) {
      std::fprintf(stderr, "tun-harness: --engine needs --socks HOST:PORT\n");
      return 2;
    }
    engine_config.mtu = static_cast<std::uint16_t>(config.mtu);
  }

  std::optional<qv::tun::Netns> ns;
  int fd = -1;
  if (attach) {
    auto r = qv::tun::open_tun(*attach);
    if (!r) {
      std::fprintf(stderr, "tun-harness: %s\n", r.error().c_str());
      return 1;
    }
    fd = *r;
    std::printf("ready: attached to %s\n", attach->c_str());
  } else {
    auto n = qv::tun::Netns::create(netns_name);
    if (!n) {
      std::fprintf(stderr, "tun-harness: %s\n", n.error().c_str());
      return 1;
    }
    ns.emplace(std::move(*n));
    qv::tun::TunAddressing addr;
    auto r = qv::tun::setup_tun_in_netns(*ns, dev, static_cast<int>(config.mtu), addr);
    if (!r) {
      std::fprintf(stderr, "tun-harness: %s\n", r.error().c_str());
      return 1;
    }
    fd = *r;
    if (engine) {
      std::printf("ready: netns %s dev %s mtu %zu; engine answers %s and %s through %s\n", netns_name.c_str(),
                  dev.c_str(), config.mtu, addr.stack_v4_prefix.c_str(), addr.stack_v6_prefix.c_str(), socks->c_str());
    } else {
      std::printf("ready: netns %s dev %s mtu %zu; stack answers %s and %s (echo %u, sink %u, source %u)\n",
                  netns_name.c_str(), dev.c_str(), config.mtu, addr.stack_v4_prefix.c_str(),
                  addr.stack_v6_prefix.c_str(), config.echo_port, config.sink_port, config.source_port);
    }
  }
  std::fflush(stdout);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (engine) {
    qv::tun::EngineHost host(fd, engine_config, engine_netns);
    host.start();
    while (!g_stop && !host.finished()) ::usleep(100 * 1000);
    auto r = host.stop();
    std::printf("stopped: engine %s\n", r ? "ended" : r.error().text().c_str());
    return r ? 0 : 1;
  }
  qv::tun::StackHost host(fd, config);
  host.start();
  while (!g_stop) ::usleep(100 * 1000);
  host.stop();
  auto s = host.stats();
  std::printf("stopped: %llu connections, %llu packets in, %llu packets out\n",
              static_cast<unsigned long long>(s.accepted), static_cast<unsigned long long>(s.packets_in),
              static_cast<unsigned long long>(s.packets_out));
  return 0;
}
