// Writes (async::write_whole) into peers that have ended their side and read nothing, while our sockets are
// looked at (a zero-time poll, as the relay's reset check takes) every so often: the CPU the waiting
// writes cost, and whether every byte arrives once the peers read. Runs on both systems; under Wine each
// look ends a waiting send short, and write_whole sends again.
// Run by hand: write_whole_stuck [--seconds N] [--look-every MS] [--writes N] [--looks-alone 1]
// See README.md for what is measured.
#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/stall_watch.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// User and system time of this process so far, in seconds.
double cpu_seconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto ticks = [](FILETIME t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
#else
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
#endif
}

struct Pair {
  tcp::socket ours;
  tcp::socket peer;
  std::size_t filled = 0;  // written before the write began, until every buffer on the way was full
  std::optional<std::pair<std::error_code, std::size_t>> wrote;
};

qv::async::awaitable<void> write(Pair& p, const std::vector<char>& body) {
  p.wrote = co_await qv::async::write_whole(p.ours, asio::buffer(body));
  std::error_code ignored;
  p.ours.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  int look_every_ms = 100;  // 0: one look only, right after the peers' ends
  int writes = 4;
  bool looks_alone = false;  // the same sockets and looks with no write waiting: what the looks cost
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--look-every") look_every_ms = std::atoi(argv[i + 1]);
    if (a == "--writes") writes = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--looks-alone") looks_alone = std::atoi(argv[i + 1]) != 0;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<char> chunk(65536);
  for (int i = 0; i < writes; ++i) {
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    auto p = std::make_unique<Pair>(Pair{acceptor.accept(), std::move(peer), 0, std::nullopt});
    p->ours.non_blocking(true);
    for (std::error_code ec; !ec;) p->filled += p->ours.write_some(asio::buffer(chunk), ec);
    p->ours.non_blocking(false);
    pairs.push_back(std::move(p));
  }
  const std::vector<char> body(1 << 20, 'x');
  for (auto& p : pairs) {
    if (!looks_alone) qv::async::spawn(io.get_executor(), write(*p, body));
  }
  std::thread runner([&] { io.run(); });

  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writes wait
  for (auto& p : pairs) p->peer.shutdown(tcp::socket::shutdown_send);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu_before = cpu_seconds();
  const auto began = Clock::now();
  const auto stop = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto every = std::chrono::milliseconds(look_every_ms);
  int looks = 0;
  for (auto next = began;; next += every) {
    std::this_thread::sleep_until(next);
    for (auto& p : pairs) (void)qv::async::peer_reset(p->ours);
    ++looks;
    if (look_every_ms <= 0 || next + every >= stop) break;
  }
  std::this_thread::sleep_until(stop);
  const double stuck = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu = cpu_seconds() - cpu_before;
  bool still_waiting = true;
  for (auto& p : pairs) {
    still_waiting = still_waiting && !p->wrote;
    if (looks_alone) p->ours.shutdown(tcp::socket::shutdown_send);
  }
  const std::size_t expected = looks_alone ? 0 : body.size();

  int whole = 0;
  std::vector<char> buf(65536);
  for (auto& p : pairs) {
    std::size_t got = 0;
    std::error_code end;
    while (!end) got += p->peer.read_some(asio::buffer(buf), end);
    p->peer.close();
    if (got == p->filled + expected) ++whole;
  }
  runner.join();
  int written = 0;
  for (auto& p : pairs) written += looks_alone || (p->wrote && !p->wrote->first && p->wrote->second == body.size());

  std::printf("%d writes stuck %.1f s, %d looks each (every %d ms): %s; this process %.4f CPU s (%.5f per s)\n", writes,
              stuck, looks, look_every_ms,
              looks_alone     ? "no write"
              : still_waiting ? "all still waiting"
                              : "some ended early",
              cpu, cpu / stuck);
  std::printf("then read: %d of %d whole, %d of %d writes done without error\n", whole, writes, written, writes);
  return whole == writes && written == writes ? 0 : 1;
}
