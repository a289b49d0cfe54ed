// tun-harness: runs a stack instance with the echo, sink and source apps on a TUN device, or (--engine)
// the packet engine towards a SOCKS5 endpoint, or (--bridge) a bridge that carries the TUN's packets as UDP
// datagrams to and from a peer on loopback (the stand-in wintun.dll of a Windows program under Wine), either in a
// network namespace it creates (with the TUN, its MTU and routes) or on an existing TUN given by name. See README.md
// for the command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/tun/engine_host.h"
#include "testing/tun/host.h"
#include "testing/tun/netns.h"
#include "testing/tun/socks_standin.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;  // set by the signal handler only
void on_signal(int) { g_stop = 1; }

void usage() {
  std::fprintf(
      stderr,
      "usage: tun-harness [--netns NAME] [--dev NAME] [--mtu N] | --attach DEV [--mtu N]\n"
      "                   [--echo-port P] [--sink-port P] [--source-port P] [--timeout SECONDS]\n"
      "                   [--drop F] [--dup F] [--reorder F] [--corrupt F]   (both directions)\n"
      "                   [--drop-in F] [--drop-out F] [--dup-in F] [--dup-out F]\n"
      "                   [--reorder-in F] [--reorder-out F] [--corrupt-in F] [--corrupt-out F]\n"
      "                   [--seed N]\n"
      "       tun-harness --engine --socks HOST:PORT|standin [--netns NAME] [--dev NAME] [--mtu N] | --attach DEV\n"
      "                   [--tcp-idle SECONDS] [--udp-idle SECONDS] [--udp-setups N] [--udp-setup-turn SECONDS]\n"
      "                   [--engine-netns NAME]\n"
      "       tun-harness --bridge UDP-PORT [--netns NAME] [--dev NAME] [--mtu N] | --attach DEV\n");
}

// Binds a UDP socket on 127.0.0.1:port (0: any free port) and returns it with the port bound.
std::optional<std::pair<int, std::uint16_t>> bind_bridge(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  int size = 4 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return std::nullopt;
  }
  return std::pair(s, ntohs(a.sin_port));
}

// Every packet the TUN gives goes as one datagram to the peer last heard from; every non-empty datagram
// becomes one packet on the TUN (an empty one only announces the peer).
void run_bridge(int tun, int udp) {
  std::vector<unsigned char> buf(65536);
  sockaddr_in peer{};
  bool have_peer = false;
  while (!g_stop) {
    pollfd fds[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        ssize_t n = ::read(tun, buf.data(), buf.size());
        if (n <= 0) break;
        if (have_peer)
          ::sendto(udp, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        peer = from;
        have_peer = true;
        if (n > 0 && ::write(tun, buf.data(), static_cast<std::size_t>(n)) < 0) {
          // A full TUN queue loses the packet, as a real link would.
        }
      }
    }
  }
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
  std::optional<std::uint16_t> bridge_port;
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
    else if (a == "--bridge")
      bridge_port = static_cast<std::uint16_t>(std::atoi(v));
    else if (a == "--engine-netns")
      engine_netns = v;
    else if (a == "--tcp-idle")
      engine_config.tcp_idle_timeout = std::chrono::seconds(std::atoi(v));
    else if (a == "--udp-idle")
      engine_config.udp_idle_timeout = std::chrono::seconds(std::atoi(v));
    else if (a == "--udp-setups")
      engine_config.udp_setups = static_cast<std::size_t>(std::atoi(v));
    else if (a == "--udp-setup-turn")
      engine_config.udp_setup_turn =
          std::chrono::duration_cast<qv::netstack::Duration>(std::chrono::duration<double>(fraction(v)));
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
  // "--socks standin": a SOCKS5 stand-in of our own on loopback that sends every target to the same port
  // on 127.0.0.1 (what the Windows tunnel's end-to-end test puts behind the engine).
  std::optional<qv::async::Runtime> standin_runtime;
  std::unique_ptr<qv::tun::SocksStandin> standin;
  if (engine && socks == "standin") {
    standin_runtime.emplace();
    qv::tun::StandinConfig sc;
    sc.map = [](const qv::tun::Endpoint& t) -> std::optional<qv::tun::Endpoint> {
      return qv::tun::Endpoint(asio::ip::address_v4::loopback(), t.port());
    };
    auto started = qv::tun::SocksStandin::start(standin_runtime->executor(), sc);
    if (!started) {
      std::fprintf(stderr, "tun-harness: %s\n", started.error().c_str());
      return 1;
    }
    standin = std::move(*started);
    socks = "127.0.0.1:" + std::to_string(standin->endpoint().port());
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

  std::optional<std::pair<int, std::uint16_t>> bridge;
  if (bridge_port) {
    bridge = bind_bridge(*bridge_port);
    if (!bridge) {
      std::fprintf(stderr, "tun-harness: can't bind the bridge's UDP port %u\n", *bridge_port);
      return 1;
    }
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
    if (bridge)
      std::printf("ready: attached to %s; bridge udp 127.0.0.1:%u\n", attach->c_str(), bridge->second);
    else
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
    if (bridge) {
      std::printf("ready: netns %s dev %s mtu %zu; bridge udp 127.0.0.1:%u carries %s and %s\n", netns_name.c_str(),
                  dev.c_str(), config.mtu, bridge->second, addr.stack_v4_prefix.c_str(), addr.stack_v6_prefix.c_str());
    } else if (engine) {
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
  if (bridge) {
    run_bridge(fd, bridge->first);
    ::close(bridge->first);
    ::close(fd);
    std::printf("stopped: bridge\n");
    return 0;
  }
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
