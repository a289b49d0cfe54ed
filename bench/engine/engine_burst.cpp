// engine-burst: TCP through the packet engine during and after a burst of UDP flows, the whole way a PC's
// traffic goes: the guest in a namespace -> TUN -> the engine (tun-harness --engine, a process of its own)
// -> the local relay (in this process, its usual 256 slots) -> usbmuxd and the phone's SOCKS5 server (the
// phone simulator). The engine keeps at most 128 UDP flows and lets the least active go; a flow it lets go
// while the phone has not answered yet must give its relay slot back at once, or the guest's TCP finds
// every slot taken. Linux, root. See README.md.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/engine/engine_process.h"
#include "qv-phone/forwarder.h"
#include "testing/support/phonesim.h"
#include "testing/tun/bench_util.h"
#include "testing/tun/loopback_servers.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::tun;
using namespace qv::tun::bench;

// Every guest destination; the phone's host map sends it to 127.0.0.1, the port as asked.
const std::string kFar = "198.19.0.1";
// The guest's UDP flows come from ports kFirstPort, kFirstPort + 1, ...: distinct flows, until the ports
// come round again after kFlowPorts (the flow of that port was let go long before).
constexpr std::uint16_t kFirstPort = 20000;
constexpr int kFlowPorts = 45000;
constexpr int kPhoneSocksPort = 9876;

void usage() {
  std::fprintf(
      stderr,
      "usage: engine-burst slow [flows=400] [rate=N] [tcp=80] [every=S] [hold=S]\n"
      "       engine-burst prompt [flows=20000] [rate=N] [tcp=80] [every=S]\n"
      "       engine-burst flood [rate=1666] [seconds=30] [quiet=5] [every=0.5] [download=100]\n"
      "       engine-burst answers [flows=40] [rounds=10] [pause=1] [silent=0] [hold=2] [flood=0] [every=0.1]\n"
      "       any scenario: [after=S] (what is left each second for S seconds after)\n");
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A DNS query for a.test, A: the far end's DNS server answers it.
std::vector<std::uint8_t> dns_query(std::uint16_t id) {
  // After the id: recursion desired, one question; a.test, type A, class IN.
  static constexpr std::uint8_t kRest[] = {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  q.insert(q.end(), std::begin(kRest), std::end(kRest));
  return q;
}

// A new flow: a socket from the `i`-th source port that sends DNS query `i` to `to`. Its descriptor, -1
// when the socket failed; `*sent` tells whether the kernel took the query.
int new_flow(const sockaddr_storage& to, socklen_t len, int i, bool* sent) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t bl;
  auto from = make_sockaddr("0.0.0.0", static_cast<std::uint16_t>(kFirstPort + i % kFlowPorts), bl);
  auto q = dns_query(static_cast<std::uint16_t>(i));
  *sent = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), bl) == 0 &&
          ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), len) >= 0;
  return fd;
}

// Opens `count` UDP flows from the namespace, one datagram each from its own source port (the `first`-th
// port on), `rate` a second (0: as fast as the kernel takes them). Returns how many datagrams the kernel
// refused.
int udp_burst(const std::string& ns, std::uint16_t dns_port, int count, double rate, int first = 0) {
  return in_ns(ns,
               [&] {
                 int failed = 0;
                 const auto t0 = Clock::now();
                 socklen_t len;
                 auto to = make_sockaddr(kFar, dns_port, len);
                 for (int i = 0; i < count; ++i) {
                   if (rate > 0) std::this_thread::sleep_until(t0 + seconds(i / rate));
                   bool sent;
                   int fd = new_flow(to, len, first + i, &sent);
                   failed += !sent;
                   if (fd >= 0) ::close(fd);
                 }
                 return failed;
               })
      .get();
}

// One TCP connection through the engine: connect, five bytes echoed, close.
enum class Outcome { kWorks, kRefused, kReset, kTimedOut };

const char* name(Outcome o) {
  switch (o) {
    case Outcome::kWorks:
      return "works";
    case Outcome::kRefused:
      return "refused at connect";
    case Outcome::kReset:
      return "reset";
    case Outcome::kTimedOut:
      return "timed out";
  }
  return "?";
}

Outcome tcp_attempt(std::uint16_t echo_port) {
  int err = 0;
  int fd = connect_blocking(kFar, echo_port, 12, &err);
  if (fd < 0) return err == EAGAIN || err == ETIMEDOUT ? Outcome::kTimedOut : Outcome::kRefused;
  char r[5];
  Outcome o = Outcome::kReset;  // a failed send, an error, or an end before the echo
  if (::send(fd, "hello", 5, MSG_NOSIGNAL) == 5) {
    ssize_t k = ::recv(fd, r, 5, MSG_WAITALL);
    if (k == 5) o = Outcome::kWorks;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) o = Outcome::kTimedOut;
  }
  ::close(fd);
  return o;
}

struct Attempt {
  double started = 0;  // seconds from the clock's start
  double took = 0;
  Outcome outcome = Outcome::kWorks;
};

// `count` TCP attempts in the namespace, each on a thread of its own, started `every` seconds apart from
// `t0` (0: all at once), so that one that hangs holds up none of the others.
std::vector<Attempt> tcp_attempts(const std::string& ns, std::uint16_t echo_port, int count, double every,
                                  Clock::time_point t0) {
  std::vector<std::future<Attempt>> running;
  for (int i = 0; i < count; ++i) {
    running.push_back(in_ns(ns, [=] {
      std::this_thread::sleep_until(t0 + seconds(every * i));
      Attempt a;
      a.started = since(t0);
      a.outcome = tcp_attempt(echo_port);
      a.took = since(t0) - a.started;
      return a;
    }));
  }
  std::vector<Attempt> v;
  for (auto& r : running) v.push_back(r.get());
  return v;
}

void report(const std::vector<Attempt>& attempts) {
  std::map<Outcome, int> by;
  std::optional<double> first_works, last_failed;
  for (const auto& a : attempts) {
    ++by[a.outcome];
    const double ended = a.started + a.took;
    if (a.outcome == Outcome::kWorks) first_works = std::min(first_works.value_or(ended), ended);
    if (a.outcome != Outcome::kWorks) last_failed = std::max(last_failed.value_or(ended), ended);
  }
  std::printf("tcp: %zu attempts, %d work, %d refused at connect, %d reset, %d timed out\n", attempts.size(),
              by[Outcome::kWorks], by[Outcome::kRefused], by[Outcome::kReset], by[Outcome::kTimedOut]);
  if (first_works) std::printf("tcp: the first that works done at %.2f s\n", *first_works);
  if (last_failed) std::printf("tcp: the last that failed ended at %.2f s\n", *last_failed);
  // The failures as runs of attempts one after another: "from-to (count)".
  std::string runs;
  for (std::size_t i = 0; i < attempts.size();) {
    if (attempts[i].outcome == Outcome::kWorks) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < attempts.size() && attempts[j + 1].outcome != Outcome::kWorks) ++j;
    char buf[64];
    std::snprintf(buf, sizeof buf, " %.2f-%.2f s (%zu)", attempts[i].started, attempts[j].started, j - i + 1);
    runs += buf;
    i = j + 1;
  }
  if (!runs.empty()) std::printf("tcp: failed, started at:%s\n", runs.c_str());
}

// ---- answers: how soon each of a burst of new UDP flows has its answer

// `count` new UDP flows at once from the `first`-th source port on: each sends one DNS query and waits up
// to `limit` seconds for its answer. Each flow's time to its answer, in seconds, sorted; a flow that had
// none counts as `limit`.
std::vector<double> answer_times(const std::string& ns, std::uint16_t dns_port, int first, int count, double limit) {
  return in_ns(ns,
               [=] {
                 socklen_t len;
                 auto to = make_sockaddr(kFar, dns_port, len);
                 std::vector<pollfd> fds;
                 std::vector<double> took(count, limit);
                 const auto t0 = Clock::now();
                 for (int i = 0; i < count; ++i) {
                   bool sent;
                   fds.push_back(pollfd{new_flow(to, len, first + i, &sent), POLLIN, 0});
                 }
                 for (int waiting = count; waiting > 0 && since(t0) < limit;) {
                   if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
                   for (int i = 0; i < count; ++i) {
                     if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
                     took[i] = since(t0);
                     ::close(fds[i].fd);
                     fds[i].fd = -1;  // poll skips it from now on
                     --waiting;
                   }
                 }
                 for (auto& p : fds)
                   if (p.fd >= 0) ::close(p.fd);
                 std::sort(took.begin(), took.end());
                 return took;
               })
      .get();
}

// ---- flood: TCP beside a steady stream of new UDP flows that the phone refuses

// One new connection: connect, 64 bytes echoed, close, each step within `limit` seconds. Its time, or
// none when it failed.
std::optional<double> echo_time(std::uint16_t echo_port, int limit) {
  const auto t = Clock::now();
  int err = 0;
  int fd = connect_blocking(kFar, echo_port, limit, &err);
  if (fd < 0) return std::nullopt;
  char out[64], in[64];
  std::memset(out, 'e', sizeof out);
  const bool ok = ::send(fd, out, sizeof out, MSG_NOSIGNAL) == 64 && ::recv(fd, in, sizeof in, MSG_WAITALL) == 64;
  ::close(fd);
  if (!ok) return std::nullopt;
  return since(t);
}

// `bytes` from the source server through the engine: MB/s, 0 when it failed.
double download_rate(std::uint16_t source_port, std::uint64_t bytes) {
  int err = 0;
  int fd = connect_blocking(kFar, source_port, 30, &err);
  if (fd < 0) return 0;
  const auto t = Clock::now();
  std::uint8_t want[8];
  for (int i = 0; i < 8; ++i) want[i] = static_cast<std::uint8_t>(bytes >> (8 * i));
  std::uint64_t got = 0;
  if (::send(fd, want, sizeof want, MSG_NOSIGNAL) == 8) {
    std::vector<char> buf(256 * 1024);
    while (got < bytes) {
      ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
      if (k <= 0) break;
      got += static_cast<std::uint64_t>(k);
    }
  }
  ::close(fd);
  return got == bytes ? static_cast<double>(bytes) / 1e6 / since(t) : 0;
}

struct TcpFigures {
  std::vector<double> echo;  // seconds, of the probes that worked
  int failed = 0;
  double download = 0;  // MB/s
};

// For `secs` seconds from now: a new echo connection every `every` seconds, each on a thread of its own,
// and one download of `bytes` (none when 0) started a second in.
TcpFigures tcp_figures(const std::string& ns, std::uint16_t echo_port, std::uint16_t source_port, double secs,
                       double every, std::uint64_t bytes) {
  const auto t0 = Clock::now();
  auto download = in_ns(ns, [=] {
    if (bytes == 0) return 0.0;
    std::this_thread::sleep_until(t0 + 1s);
    return download_rate(source_port, bytes);
  });
  std::vector<std::future<std::optional<double>>> probes;
  for (int i = 0; i * every < secs; ++i) {
    probes.push_back(in_ns(ns, [=] {
      std::this_thread::sleep_until(t0 + seconds(i * every));
      return echo_time(echo_port, 5);
    }));
  }
  TcpFigures f;
  for (auto& p : probes) {
    if (auto t = p.get()) {
      f.echo.push_back(*t);
    } else {
      ++f.failed;
    }
  }
  f.download = download.get();
  std::sort(f.echo.begin(), f.echo.end());
  return f;
}

void report(const char* phase, const TcpFigures& f) {
  auto at = [&](double q) {
    return f.echo.empty() ? 0.0 : 1000 * f.echo[static_cast<std::size_t>(q * (f.echo.size() - 1))];
  };
  std::printf(
      "%s: echo (new connection, 64 bytes) %zu work, %d failed; p50 %.0f ms, p90 %.0f ms, max %.0f ms; "
      "download %.1f MB/s\n",
      phase, f.echo.size(), f.failed, at(0.5), at(0.9), at(1.0), f.download);
}

// The relay port's sockets, as `ss` shows them: the relay's listen queue (connections not yet accepted),
// the relay's side in CLOSE-WAIT (ended by the engine, not yet closed by the relay) and in TIME-WAIT, and
// the engine's side in ESTABLISHED and TIME-WAIT; and the listen queue of the phone's usbmuxd and the TIME-WAIT of the
// relay's connections to it. And what is open: the relay's side established, the relay's phone streams (its
// connections to usbmuxd, established or in CLOSE-WAIT).
struct PortSockets {
  long listen_queue = 0;
  long usbmuxd_queue = 0;
  long usbmuxd_time_wait = 0;
  long phone_streams = 0;
  long relay_established = 0;
  long relay_close_wait = 0;
  long relay_time_wait = 0;
  long engine_established = 0;
  long engine_time_wait = 0;
};

PortSockets port_sockets(std::uint16_t port, std::uint16_t usbmuxd = 0) {
  const std::string p = ":" + std::to_string(port), u = ":" + std::to_string(usbmuxd);
  auto [rc, out] = run_capture(
      {"ss", "-Htan", "(", "sport", "=", p, "or", "dport", "=", p, "or", "sport", "=", u, "or", "dport", "=", u, ")"});
  PortSockets s;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string state, local, peer;
    long recv_q = 0, send_q = 0;
    if (!(f >> state >> recv_q >> send_q >> local >> peer)) continue;
    auto on = [](const std::string& address, const std::string& port) {
      return address.size() > port.size() && address.compare(address.size() - port.size(), port.size(), port) == 0;
    };
    const bool relay_side = on(local, p), engine_side = on(peer, p);
    if (state == "LISTEN" && relay_side) s.listen_queue = recv_q;
    if (state == "LISTEN" && on(local, u)) s.usbmuxd_queue = recv_q;
    if ((state == "ESTAB" || state == "CLOSE-WAIT") && on(peer, u)) ++s.phone_streams;
    if (state == "ESTAB" && relay_side) ++s.relay_established;
    if (state == "CLOSE-WAIT" && relay_side) ++s.relay_close_wait;
    if (state == "TIME-WAIT" && relay_side) ++s.relay_time_wait;
    if (state == "ESTAB" && engine_side) ++s.engine_established;
    if (state == "TIME-WAIT" && engine_side) ++s.engine_time_wait;
    if (state == "TIME-WAIT" && on(peer, u)) ++s.usbmuxd_time_wait;
  }
  return s;
}

// Samples the relay port's sockets once a second on a thread of its own until destroyed.
class PortSampler {
 public:
  PortSampler(std::uint16_t port, std::uint16_t usbmuxd)
      : thread_([this, port, usbmuxd] {
          const auto t0 = Clock::now();
          for (int i = 1; !stop_; ++i) {
            std::this_thread::sleep_until(t0 + seconds(i));
            auto s = port_sockets(port, usbmuxd);
            std::lock_guard lk(mu_);
            samples_.push_back(s);
          }
        }) {}
  ~PortSampler() { stop(); }
  std::vector<PortSockets> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return samples_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<PortSockets> samples_;
  std::thread thread_;
};

void report(const std::vector<PortSockets>& samples) {
  std::printf(
      "each second: relay's listen queue / relay's side CLOSE-WAIT / relay's side TIME-WAIT / engine's side "
      "ESTABLISHED / engine's side TIME-WAIT / usbmuxd's listen queue / TIME-WAIT towards usbmuxd\n");
  PortSockets most;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    std::printf("  %2zu s: %5ld %6ld %6ld %5ld %6ld %5ld %6ld\n", i + 1, s.listen_queue, s.relay_close_wait,
                s.relay_time_wait, s.engine_established, s.engine_time_wait, s.usbmuxd_queue, s.usbmuxd_time_wait);
    most.usbmuxd_queue = std::max(most.usbmuxd_queue, s.usbmuxd_queue);
    most.usbmuxd_time_wait = std::max(most.usbmuxd_time_wait, s.usbmuxd_time_wait);
    most.listen_queue = std::max(most.listen_queue, s.listen_queue);
    most.relay_close_wait = std::max(most.relay_close_wait, s.relay_close_wait);
    most.relay_time_wait = std::max(most.relay_time_wait, s.relay_time_wait);
    most.engine_established = std::max(most.engine_established, s.engine_established);
    most.engine_time_wait = std::max(most.engine_time_wait, s.engine_time_wait);
  }
  std::printf(
      "at most: relay's listen queue %ld, relay's side CLOSE-WAIT %ld, TIME-WAIT %ld; engine's side ESTABLISHED "
      "%ld, TIME-WAIT %ld; usbmuxd's listen queue %ld, TIME-WAIT towards usbmuxd %ld\n",
      most.listen_queue, most.relay_close_wait, most.relay_time_wait, most.engine_established, most.engine_time_wait,
      most.usbmuxd_queue, most.usbmuxd_time_wait);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "engine-burst: needs root (network namespaces, TUN)\n");
    return 1;
  }
  if (argc < 2) {
    usage();
    return 2;
  }
  const std::string scenario = argv[1];
  auto parsed = key_values(argc, argv, 2);
  if (!parsed) {
    usage();
    return 2;
  }
  auto& opt = *parsed;
  auto number = [&](const char* key, double dflt) { return opt.count(key) ? std::atof(opt[key].c_str()) : dflt; };
  if (scenario != "slow" && scenario != "prompt" && scenario != "flood" && scenario != "answers") {
    usage();
    return 2;
  }
  const bool slow = scenario == "slow", flood = scenario == "flood", answers = scenario == "answers";
  const double flood_secs = number("seconds", 30), quiet = number("quiet", 5);
  const double rate = number("rate", slow ? 0 : flood ? 1666 : 2000);
  const int flows = static_cast<int>(flood ? rate * flood_secs : number("flows", slow ? 400 : answers ? 40 : 20000));
  const int tcp = static_cast<int>(number("tcp", 80));
  const double every = number("every", slow ? 0.2 : flood ? 0.5 : 0.1), hold = number("hold", 2);
  const auto download = static_cast<std::uint64_t>(number("download", 100) * 1e6);
  if (flows <= 0 || flows > 100000 || tcp < 0 || every <= 0 || (flood && rate <= 0)) {
    usage();
    return 2;
  }
  raise_fd_limit();

  qv::async::Runtime rt(qv::async::Runtime::Options{2, 1, "burst-servers"});
  LoopbackServers servers(rt.executor(), false);
  // usbmuxd_delay: seconds before each usbmuxd answer, as a slower usbmuxd (or phone) takes.
  const std::string usbmuxd = opt.count("usbmuxd_delay") ? R"("usbmuxd":{"delay":)" + opt["usbmuxd_delay"] + "}," : "";
  auto sim = qv::testing::PhoneSim::start(
      "{" + usbmuxd + R"("phones":[{"serial":"S1","device_id":1,"pair_record":false,"services":["socks"],"socks":{)" +
      (flood ? R"("refuse_udp":true,)" : "") + R"("hosts":{")" + kFar + R"(":"127.0.0.1"}}}]})");
  if (!sim) {
    std::fprintf(stderr, "engine-burst: the phone simulator did not start: %s\n", sim.error().c_str());
    return 1;
  }
  auto port_mode = [&](const char* mode) {
    auto r = (*sim)->control(std::string(R"({"cmd":"port","serial":"S1","port":)") + std::to_string(kPhoneSocksPort) +
                             R"(,"mode":")" + mode + R"("})");
    if (!r) std::fprintf(stderr, "engine-burst: port mode %s: %s\n", mode, r.error().c_str());
  };
  // The relay on a runtime of its own, as the service runs it.
  qv::async::Runtime relay_rt(qv::async::Runtime::Options{2, 1, "qv-relay"});
  std::optional<qv::forwarder::ForwarderHandle> relay;
  qv::phone::PhoneTarget target("S1", 1, qv::mux::Endpoint(asio::ip::address_v4::loopback(), (*sim)->usbmuxd_port()));
  relay_rt.block_on([&]() -> qv::async::awaitable<void> {
    auto handle = co_await qv::forwarder::start(target, {});
    if (handle) relay.emplace(std::move(*handle));
  }());
  if (!relay) {
    std::fprintf(stderr, "engine-burst: the relay did not start\n");
    return 1;
  }
  std::string ns = "qveb-" + std::to_string(::getpid());
  std::vector<std::string> engine_options;
  if (opt.count("setups")) engine_options = {"--udp-setups", opt["setups"]};
  if (opt.count("setup_turn")) engine_options.insert(engine_options.end(), {"--udp-setup-turn", opt["setup_turn"]});
  EngineProcess engine(ns, relay->port(), 1500, engine_options);
  if (!engine.ready()) {
    std::fprintf(stderr, "engine-burst: the engine did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  const std::uint16_t echo = servers.echo_port(), dns = servers.dns_port();
  std::printf("relay on 127.0.0.1:%u, the phone's usbmuxd on 127.0.0.1:%u, engine pid %d\n", relay->port(),
              (*sim)->usbmuxd_port(), static_cast<int>(engine.pid()));
  std::printf("a new connection before: %s\n", name(in_ns(ns, [&] { return tcp_attempt(echo); }).get()));

  if (answers) {
    const int rounds = static_cast<int>(number("rounds", 10)), silent = static_cast<int>(number("silent", 0));
    const int flood_flows = static_cast<int>(number("flood", 0));
    const double pause = number("pause", 1);
    constexpr double kLimit = 15;
    int next_port = 0;
    if (flood_flows > 0) {
      // Flows let go at every step of their setup: waiting for a permit, for their turn, while asking.
      std::printf("%d UDP flows at once, the phone answering; the rounds begin 1 s after\n", flood_flows);
      std::fflush(stdout);
      udp_burst(ns, dns, flood_flows, 0);
      next_port = flood_flows;
      std::this_thread::sleep_for(1s);
    }
    if (silent > 0) {
      std::printf("the phone's SOCKS5 port silent; %d UDP flows at once; %.1f s later it answers again (t = 0)\n",
                  silent, hold);
      std::fflush(stdout);
      port_mode("silent");
      auto t_burst = Clock::now();
      udp_burst(ns, dns, silent, 0, next_port);
      next_port += silent;
      std::this_thread::sleep_until(t_burst + seconds(hold));
      port_mode("normal");
    }
    std::printf(
        "answers: %d rounds of %d new UDP flows at once, %.1f s apart; each flow's time to its answer; a TCP echo "
        "connection every %.2f s beside\n",
        rounds, flows, pause, every);
    std::fflush(stdout);
    std::vector<double> firsts, middles, nineties, lasts;
    const double span = rounds * (pause + 0.3);
    auto beside = std::async(std::launch::async, [&] { return tcp_figures(ns, echo, 0, span, every, 0); });
    for (int r = 0; r < rounds; ++r) {
      if (r > 0) std::this_thread::sleep_for(seconds(pause));
      auto took = answer_times(ns, dns, next_port, flows, kLimit);
      next_port += flows;
      const auto at = [&](double q) { return 1000 * took[static_cast<std::size_t>(q * (took.size() - 1))]; };
      const long unanswered = std::count(took.begin(), took.end(), kLimit);
      std::printf("  round %2d: first %6.0f ms, p50 %6.0f ms, p90 %6.0f ms, last %6.0f ms; %ld unanswered\n", r + 1,
                  at(0), at(0.5), at(0.9), at(1), unanswered);
      firsts.push_back(at(0));
      middles.push_back(at(0.5));
      nineties.push_back(at(0.9));
      lasts.push_back(at(1));
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("median over the rounds: first %.0f ms, p50 %.0f ms, p90 %.0f ms, last %.0f ms\n", median(firsts),
                median(middles), median(nineties), median(lasts));
    const auto tcp_beside = beside.get();
    const auto echo_at = [&](double q) {
      const auto& e = tcp_beside.echo;
      return e.empty() ? 0.0 : 1000 * e[static_cast<std::size_t>(q * (e.size() - 1))];
    };
    std::printf(
        "tcp beside: echo (new connection, 64 bytes) %zu work, %d failed; p50 %.0f ms, p90 %.0f ms, max %.0f ms\n",
        tcp_beside.echo.size(), tcp_beside.failed, echo_at(0.5), echo_at(0.9), echo_at(1));
  } else if (slow) {
    std::printf(
        "slow: the phone's SOCKS5 port silent; %d UDP flows; %.1f s later it answers again; then %d TCP "
        "connections %.2f s apart\n",
        flows, hold, tcp, every);
    std::fflush(stdout);
    port_mode("silent");
    auto t_burst = Clock::now();
    int refused = udp_burst(ns, dns, flows, rate);
    std::printf("udp: %d flows sent in %.2f s (%d datagrams refused by the kernel)\n", flows, since(t_burst), refused);
    std::this_thread::sleep_until(t_burst + seconds(hold));
    port_mode("normal");
    auto t0 = Clock::now();
    std::printf("the phone answers again (t = 0)\n");
    report(tcp_attempts(ns, echo, tcp, every, t0));
  } else if (flood) {
    std::printf(
        "flood: the phone refuses UDP; TCP alone for %.0f s, then %.0f new UDP flows a second for %.0f s "
        "beside it (an echo connection every %.2f s, a %.0f MB download)\n",
        quiet, rate, flood_secs, every, static_cast<double>(download) / 1e6);
    std::fflush(stdout);
    report("quiet", tcp_figures(ns, echo, servers.source_port(), quiet, every, download));
    std::printf("engine's side TIME-WAIT before the flood: %ld\n", port_sockets(relay->port()).engine_time_wait);
    std::fflush(stdout);
    PortSampler sampler(relay->port(), (*sim)->usbmuxd_port());
    auto t0 = Clock::now();
    std::thread burst([&] {
      int refused = udp_burst(ns, dns, flows, rate);
      std::printf("udp: %d flows sent in %.2f s (%d datagrams refused by the kernel)\n", flows, since(t0), refused);
    });
    auto figures = tcp_figures(ns, echo, servers.source_port(), flood_secs, every, download);
    burst.join();
    report(sampler.stop());
    report("flood", figures);
  } else {
    std::printf("prompt: the phone answers at once; %d UDP flows while %d TCP connections are made %.2f s apart\n",
                flows, tcp, every);
    std::fflush(stdout);
    auto t0 = Clock::now();
    std::thread burst([&] {
      int refused = udp_burst(ns, dns, flows, rate);
      std::printf("udp: %d flows sent in %.2f s (%d datagrams refused by the kernel)\n", flows, since(t0), refused);
    });
    auto attempts = tcp_attempts(ns, echo, tcp, every, t0 + 100ms);
    burst.join();
    report(attempts);
  }
  auto state = (*sim)->control(R"({"cmd":"state","serial":"S1","service":"socks"})");
  if (state) {
    const auto* s = state->find("state");
    auto count = [&](const char* key) {
      const auto* v = s ? s->find(key) : nullptr;
      return v ? static_cast<long long>(v->as_i64().value_or(0)) : 0LL;
    };
    std::printf("phone: %lld SOCKS5 connections greeted, %lld UDP requests, %lld UDP associations served\n",
                count("greetings"), count("udp_requests"), count("associations"));
  }
  if (const double after = number("after", 0); after > 0) {
    // Every association whose client has gone must have given its phone stream back by now, or soon.
    std::printf(
        "after: each second for %.0f s: the relay's phone streams / relay's side (established, CLOSE-WAIT) / "
        "engine's side established / the phone's SOCKS5 connections open\n",
        after);
    const auto t_after = Clock::now();
    for (int i = 1; i <= after; ++i) {
      std::this_thread::sleep_until(t_after + seconds(i));
      const auto s = port_sockets(relay->port(), (*sim)->usbmuxd_port());
      const long clients = s.relay_established + s.relay_close_wait;
      long long phone_open = -1;
      if (auto st = (*sim)->control(R"({"cmd":"state","serial":"S1","service":"socks"})")) {
        const auto* v = st->find("state") ? st->find("state")->find("open") : nullptr;
        if (v) phone_open = v->as_i64().value_or(-1);
      }
      std::printf("  %3d s: %5ld %5ld %5ld %5lld   %ld without a client\n", i, s.phone_streams, clients,
                  s.engine_established, phone_open, std::max(0L, s.phone_streams - clients));
      std::fflush(stdout);
    }
  }
  std::this_thread::sleep_for(1s);
  std::printf("a new connection after: %s\n", name(in_ns(ns, [&] { return tcp_attempt(echo); }).get()));
  return 0;
}
