// Throughput of the local SOCKS relay against a plain loopback copy, and the relay's CPU per gigabyte.
// Run by hand: build/linux/bench/relay/relay_bench [--gib N] [--relay-workers N] [--copy-buffer BYTES]
// or relay_bench --stall CLIENTS [--leave reset|close] [--keep-alive-idle SECONDS]
// or relay_bench --half-close CLIENTS [--leave reset|close|forget|drop] [--keep-alive-idle SECONDS] [--watch SECONDS]
// See README.md for what is measured.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv-base/async.h"
#include "qv-phone/forwarder.h"
#include "testing/support/fake_usbmuxd.h"

namespace {

using asio::ip::tcp;
using qv::async::awaitable;
using Clock = std::chrono::steady_clock;
using qv::async::kUse;

constexpr std::size_t kIoBuffer = 256 * 1024;  // the peers' buffer: large, so the peers are not the limit
constexpr std::string_view kRelayThreads = "qv-relay";
bool stall_mode = false;  // --stall: set before the far ends start

// Which way the bytes go: from the phone's side to the client, or from the client to the phone's side.
// Stall: the far end takes the order and then neither reads nor sends (a hung server). Silent: the far end
// reads to the end of the stream and then says nothing.
enum class Direction : std::uint8_t { Down = 1, Up = 2, Stall = 3, Silent = 4 };

// Ends of stream that silent far ends have read.
std::atomic<std::size_t> silent_ends{0};

// How long a stalled far end holds its connection at most: past the last count.
constexpr auto kStallHold = std::chrono::seconds(300);
// The stalled far end's receive buffer and the stalling clients' send buffer: small, so that 260
// blocked uploads do not push the machine's TCP memory into pressure.
constexpr int kStallBuffer = 64 * 1024;

// ----- the far end: a source or a sink for one connection
// The client first sends 9 bytes: the direction and the byte count (big-endian). Down: the far end sends
// the bytes and closes. Up: the far end reads until the end of the stream, then answers one byte.

awaitable<void> far_end(tcp::socket s) {
  std::array<std::uint8_t, 9> order{};
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(order), kUse); ec) co_return;
  std::uint64_t count = 0;
  for (int i = 1; i < 9; ++i) count = count << 8 | order[i];
  if (order[0] == static_cast<std::uint8_t>(Direction::Stall)) {
    co_await qv::async::sleep(kStallHold);
    co_return;
  }
  std::vector<std::uint8_t> buf(kIoBuffer, 0x5A);
  if (order[0] == static_cast<std::uint8_t>(Direction::Silent)) {
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
      if (ec) break;
    }
    ++silent_ends;
    co_await qv::async::sleep(kStallHold);
    co_return;
  }
  if (order[0] == static_cast<std::uint8_t>(Direction::Down)) {
    while (count > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buf.size()));
      if (auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUse); ec) co_return;
      count -= n;
    }
    s.shutdown(tcp::socket::shutdown_send);
    co_await s.async_read_some(asio::buffer(buf), kUse);
  } else {
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
      if (ec) break;
    }
    const std::uint8_t done = 1;
    co_await asio::async_write(s, asio::buffer(&done, 1), kUse);
  }
}

// The phone's SOCKS5 server as far as the relay needs it, then the far end.
awaitable<void> phone_socks(tcp::socket s, qv::testing::FakeUsbmuxd::Connect) {
  if (stall_mode) s.set_option(asio::socket_base::receive_buffer_size(kStallBuffer));
  std::array<std::uint8_t, 3 + 10> hello{};  // greeting 05 01 00, request 05 01 00 01 + 6 address bytes
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(hello.data(), 3), kUse); ec) co_return;
  static constexpr std::uint8_t kOk[] = {5, 0};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(kOk), kUse); ec) co_return;
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(hello.data() + 3, 10), kUse); ec) co_return;
  static constexpr std::uint8_t kReply[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(kReply), kUse); ec) co_return;
  co_await far_end(std::move(s));
}

awaitable<void> plain_server(tcp::acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kUse);
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    qv::async::spawn(ex, far_end(std::move(s)));
  }
}

// ----- the client side

// The SOCKS greeting and a CONNECT to the far end, and the relay's two answers read.
awaitable<void> socks_hello(tcp::socket& s) {
  static constexpr std::uint8_t kHello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 9};
  co_await asio::async_write(s, asio::buffer(kHello), asio::use_awaitable);
  std::array<std::uint8_t, 12> answer{};
  co_await asio::async_read(s, asio::buffer(answer), asio::use_awaitable);
}

// A connection ready for its transfer: through the relay (SOCKS handshake done) or plain.
awaitable<tcp::socket> open(std::uint16_t port, bool socks) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  if (socks) co_await socks_hello(s);
  co_return s;
}

// Moves `count` bytes in `dir` over `s`; returns when the far end has them all (or the client has).
awaitable<std::uint64_t> transfer(tcp::socket s, Direction dir, std::uint64_t count) {
  std::array<std::uint8_t, 9> order{static_cast<std::uint8_t>(dir)};
  for (int i = 0; i < 8; ++i) order[8 - i] = static_cast<std::uint8_t>(count >> (8 * i));
  co_await asio::async_write(s, asio::buffer(order), asio::use_awaitable);
  std::vector<std::uint8_t> buf(kIoBuffer, 0xA5);
  std::uint64_t moved = 0;
  if (dir == Direction::Down) {
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
      moved += n;
      if (ec) break;
    }
  } else {
    while (moved < count) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - moved, buf.size()));
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
      moved += n;
    }
    s.shutdown(tcp::socket::shutdown_send);
    std::uint8_t done = 0;
    co_await asio::async_read(s, asio::buffer(&done, 1), asio::use_awaitable);
  }
  co_return moved;
}

// CPU time (user + system) of this process's threads named `name`, in seconds.
double thread_cpu_seconds(std::string_view name) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtod(field.c_str(), nullptr);
      if (i == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    total += (utime + stime) / tick;
  }
  ::closedir(dir);
  return total;
}

// Relay connections to usbmuxd at `port` that are still held, from /proc/net/tcp: established, or with
// the relay's sending side shut (a half-closed client's end passed on).
int held_to(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    const auto colon = remote.rfind(':');
    // ESTABLISHED, FIN_WAIT1, FIN_WAIT2, CLOSE_WAIT
    if (colon == std::string::npos || (state != "01" && state != "04" && state != "05" && state != "08")) continue;
    if (std::strtoul(remote.c_str() + colon + 1, nullptr, 16) == port) ++count;
  }
  return count;
}

// Clients that upload through the relay until their writes block (the far end reads nothing), then
// reset, or close plainly (`plainly`: their ends wait behind the upload the relay holds back); prints
// how many relay connections to usbmuxd are still held at 1, 10 and 60 s after that (and at 70, 90 and
// 120 s after plain closes), and whether a new client is then served.
int stall_run(qv::async::Runtime& peers, std::uint16_t relay_port, std::uint16_t usbmuxd_port, std::size_t clients,
              bool plainly) {
  std::vector<tcp::socket> blocked;
  peers.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < clients; ++i) {
      tcp::socket s(ex);
      s.open(tcp::v4());
      s.set_option(asio::socket_base::send_buffer_size(kStallBuffer));
      auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), relay_port}, kUse);
      if (cec) continue;
      auto hello = co_await qv::async::timeout(std::chrono::seconds(2), socks_hello(s));
      if (hello) blocked.push_back(std::move(s));  // the clients past the slots are closed at once
    }
    std::vector<qv::async::JoinHandle<void>> uploads;
    for (auto& s : blocked) {
      uploads.push_back(qv::async::spawn(ex, [](tcp::socket& s) -> awaitable<void> {
        std::array<std::uint8_t, 9> order{static_cast<std::uint8_t>(Direction::Stall)};
        co_await asio::async_write(s, asio::buffer(order), kUse);
        std::vector<std::uint8_t> buf(kIoBuffer, 0xA5);
        // Blocked once a write has moved nothing for half a second (bounded: the buffers are finite).
        for (int i = 0; i < 100000; ++i) {
          auto w = co_await qv::async::timeout(std::chrono::milliseconds(500),
                                               asio::async_write(s, asio::buffer(buf), kUse));
          if (!w || std::get<0>(*w)) break;
        }
      }(s)));
    }
    for (auto& u : uploads) co_await u.join();
  }());
  const char* what = plainly ? "closes" : "resets";
  std::printf("stall: %zu clients connected, %zu served and blocked, %d held before the %s\n", clients, blocked.size(),
              held_to(usbmuxd_port), what);
  for (auto& s : blocked) {
    std::error_code ignored;
    if (!plainly) s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  }
  const auto left_at = Clock::now();
  const std::vector<int> counts = plainly ? std::vector<int>{1, 10, 60, 70, 90, 120} : std::vector<int>{1, 10, 60};
  for (int at : counts) {
    std::this_thread::sleep_until(left_at + std::chrono::seconds(at));
    std::printf("stall: %3d s after the %s: %d usbmuxd connections held\n", at, what, held_to(usbmuxd_port));
    std::fflush(stdout);
  }
  const bool served = peers.block_on(
      [&]() -> awaitable<bool> { co_return co_await qv::forwarder::probe(relay_port, std::chrono::seconds(2)); }());
  std::printf("stall: a new client is %s\n", served ? "served" : "NOT served");
  return served ? 0 : 1;
}

// How a half-closed client goes: it resets; it closes plainly (its system keeps the closed connection for
// a while, net.ipv4.tcp_fin_timeout, and then forgets it); its system forgets the connection at once and
// without a word (the next keep-alive probe meets a reset); or its packets vanish (no probe is answered).
enum class Leave { Reset, Close, Forget, Drop };
// Where the clients that vanish connect from: packets to it are dropped once they leave.
constexpr const char* kCutOff = "127.0.0.2";

// Clients that send a request through the relay and end their sending side to a far end that reads to
// the end and says nothing; then they leave as `leave` says. Prints how long the relay took to give back
// the first and the last of their usbmuxd connections (watched for at most `watch`), and whether a new
// client is then served.
int half_close_run(qv::async::Runtime& peers, std::uint16_t relay_port, std::uint16_t usbmuxd_port, std::size_t clients,
                   Leave leave, std::chrono::seconds watch) {
  std::vector<tcp::socket> ended;
  peers.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto from = leave == Leave::Drop ? asio::ip::make_address_v4(kCutOff) : asio::ip::address_v4::loopback();
    for (std::size_t i = 0; i < clients; ++i) {
      tcp::socket s(ex);
      s.open(tcp::v4());
      s.bind({from, 0});
      auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), relay_port}, kUse);
      if (cec) continue;
      auto hello = co_await qv::async::timeout(std::chrono::seconds(2), socks_hello(s));
      if (!hello) continue;  // past the slots: closed at once
      std::array<std::uint8_t, 9> order{static_cast<std::uint8_t>(Direction::Silent)};
      co_await asio::async_write(s, asio::buffer(order), kUse);
      s.shutdown(tcp::socket::shutdown_send);
      ended.push_back(std::move(s));
    }
    for (int i = 0; i < 500 && silent_ends < ended.size(); ++i)
      co_await qv::async::sleep(std::chrono::milliseconds(10));
  }());
  const char* what = leave == Leave::Reset    ? "reset"
                     : leave == Leave::Close  ? "close"
                     : leave == Leave::Forget ? "are forgotten"
                                              : "vanish";
  const int held = held_to(usbmuxd_port);
  std::printf("half-close: %zu clients served and ended, the far end read %zu ends; %d held before they %s\n",
              ended.size(), silent_ends.load(), held, what);
  const auto left_at = Clock::now();
  if (leave == Leave::Drop && std::system("ip route add blackhole 127.0.0.2/32 table local") != 0) {
    std::fprintf(stderr, "can't drop the packets to %s\n", kCutOff);
    return 1;
  }
  for (auto& s : ended) {
    std::error_code ignored;
    if (leave == Leave::Reset) s.set_option(asio::socket_base::linger(true, 0), ignored);
    if (leave == Leave::Forget) {
      // Repair mode: the system drops the connection on close without a segment to the peer.
      const int on = 1;
      if (::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
        std::perror("can't forget a connection (TCP_REPAIR needs root)");
        return 1;
      }
    }
    if (leave != Leave::Drop) s.close(ignored);
  }
  std::optional<double> first, last;
  int now = held;
  while (Clock::now() - left_at < watch) {
    now = held_to(usbmuxd_port);
    const double at = std::chrono::duration<double>(Clock::now() - left_at).count();
    if (now < held && !first) first = at;
    if (now == 0) {
      last = at;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (first) std::printf("half-close: the first given back %.2f s after they %s\n", *first, what);
  if (last)
    std::printf("half-close: all given back %.2f s after they %s\n", *last, what);
  else
    std::printf("half-close: %d still held %lld s after they %s\n", now, static_cast<long long>(watch.count()), what);
  const bool served = peers.block_on(
      [&]() -> awaitable<bool> { co_return co_await qv::forwarder::probe(relay_port, std::chrono::seconds(2)); }());
  std::printf("half-close: a new client is %s\n", served ? "served" : "NOT served");
  return served && last ? 0 : 1;
}

struct Result {
  double gbit_per_s;
  double relay_cpu_s_per_gb;  // relay threads' CPU seconds per 10^9 bytes (0 for the plain copy)
};

Result measure(qv::async::Runtime& peers, std::uint16_t port, bool socks, std::size_t streams, Direction dir,
               std::uint64_t total) {
  const std::uint64_t each = total / streams;
  return peers.block_on([&]() -> awaitable<Result> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::socket> sockets;
    for (std::size_t i = 0; i < streams; ++i) sockets.push_back(co_await open(port, socks));
    const double cpu_before = thread_cpu_seconds(kRelayThreads);
    const auto started = Clock::now();
    std::vector<qv::async::JoinHandle<std::uint64_t>> jobs;
    for (auto& s : sockets) jobs.push_back(qv::async::spawn(ex, transfer(std::move(s), dir, each)));
    std::uint64_t moved = 0;
    for (auto& j : jobs) moved += (co_await j.join()).value_or(0);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = thread_cpu_seconds(kRelayThreads) - cpu_before;
    if (moved != each * streams)
      std::fprintf(stderr, "short transfer: %llu of %llu bytes\n", static_cast<unsigned long long>(moved),
                   static_cast<unsigned long long>(each * streams));
    const double gb = static_cast<double>(moved) / 1e9;
    co_return Result{gb * 8 / seconds, socks ? cpu / gb : 0};
  }());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double gib = 2;
  unsigned relay_workers = 2;
  std::size_t copy_buffer = qv::forwarder::kCopyBuffer;
  std::size_t copy_buffer_max = qv::forwarder::kCopyBufferMax;
  int rounds = 3;
  std::size_t stall_clients = 0;
  std::size_t half_close_clients = 0;
  std::string_view leave_as = "reset";
  long watch_seconds = 150;
  bool plainly = false;
  long keep_alive_idle = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--stall")
      stall_clients = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (a == "--half-close")
      half_close_clients = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (a == "--leave")
      leave_as = argv[i + 1];
    else if (a == "--watch")
      watch_seconds = std::atol(argv[i + 1]);
    else if (a == "--keep-alive-idle")
      keep_alive_idle = std::atol(argv[i + 1]);
    else if (a == "--gib")
      gib = std::strtod(argv[i + 1], nullptr);
    else if (a == "--relay-workers")
      relay_workers = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (a == "--copy-buffer")
      copy_buffer = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (a == "--copy-buffer-max")
      copy_buffer_max = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
  }
  const auto total = static_cast<std::uint64_t>(gib * 1024 * 1024 * 1024);
  stall_mode = stall_clients > 0;
  plainly = leave_as == "close";
  const Leave leave = leave_as == "close"    ? Leave::Close
                      : leave_as == "forget" ? Leave::Forget
                      : leave_as == "drop"   ? Leave::Drop
                                             : Leave::Reset;
  // Vanishing clients need a route of their own to cut: a network namespace of this process's, made
  // before any thread starts so that every one is inside.
  if (half_close_clients > 0 && leave == Leave::Drop &&
      (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)) {
    std::perror("can't make a network namespace (needs root)");
    return 1;
  }

  qv::async::Runtime peers({.workers = 2, .blocking_threads = 1, .thread_name = "peers"});
  qv::async::Runtime relay_rt(
      {.workers = relay_workers, .blocking_threads = 1, .thread_name = std::string(kRelayThreads)});

  qv::testing::FakeUsbmuxd usbmuxd(peers.executor(), phone_socks);
  tcp::acceptor plain(peers.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t plain_port = plain.local_endpoint().port();
  qv::async::spawn(peers.executor(), plain_server(std::move(plain)));

  qv::forwarder::Options options;
  options.copy_buffer = copy_buffer;
  options.copy_buffer_max = std::max(copy_buffer, copy_buffer_max);
  if (keep_alive_idle > 0) options.keep_alive.idle = std::chrono::seconds(keep_alive_idle);
  std::optional<qv::forwarder::ForwarderHandle> handle;
  relay_rt.block_on([&]() -> awaitable<void> {
    const qv::phone::PhoneTarget target{"BENCH", 1, usbmuxd.endpoint()};
    auto h = co_await qv::forwarder::start(target, options);
    if (h) handle.emplace(std::move(*h));
  }());
  if (!handle) {
    std::fprintf(stderr, "relay did not start\n");
    return 1;
  }

  if (half_close_clients > 0) {
    const int rc = half_close_run(peers, handle->port(), usbmuxd.endpoint().port(), half_close_clients, leave,
                                  std::chrono::seconds(watch_seconds));
    handle.reset();
    relay_rt.shutdown();
    peers.shutdown();
    return rc;
  }
  if (stall_mode) {
    const int rc = stall_run(peers, handle->port(), usbmuxd.endpoint().port(), stall_clients, plainly);
    handle.reset();
    relay_rt.shutdown();
    peers.shutdown();
    return rc;
  }

  std::printf(
      "relay benchmark: %.1f GiB per case, %d rounds (median), relay on %u worker threads, copy buffer %zu "
      "bytes per direction, grown to %zu\n",
      gib, rounds, relay_workers, copy_buffer, options.copy_buffer_max);
  std::printf("%-8s %-5s %14s %14s %7s %16s\n", "streams", "dir", "plain Gbit/s", "relay Gbit/s", "ratio",
              "relay CPU s/GB");
  for (std::size_t streams : {std::size_t{1}, std::size_t{64}}) {
    for (Direction dir : {Direction::Down, Direction::Up}) {
      std::vector<double> plain_rates, relay_rates, cpu;
      for (int r = 0; r < rounds; ++r) {
        plain_rates.push_back(measure(peers, plain_port, false, streams, dir, total).gbit_per_s);
        const Result relayed = measure(peers, handle->port(), true, streams, dir, total);
        relay_rates.push_back(relayed.gbit_per_s);
        cpu.push_back(relayed.relay_cpu_s_per_gb);
      }
      const double p = median(plain_rates), q = median(relay_rates);
      std::printf("%-8zu %-5s %14.1f %14.1f %6.0f%% %16.3f\n", streams, dir == Direction::Down ? "down" : "up", p, q,
                  100 * q / p, median(cpu));
      std::fflush(stdout);
    }
  }
  handle.reset();
  // Stop every thread before the objects the tasks use go away.
  relay_rt.shutdown();
  peers.shutdown();
  return 0;
}
