// Two-way transfers through the local SOCKS relay in which the client or the far end resets at a random
// point, and clean ones of random sizes: how the side that stays saw each reset, and whether each clean
// transfer arrived whole. Runs on both systems (under Wine as well).
// Run by hand: relay_resets [--transfers N] [--at-once N] [--seed N] [--relay-workers N]
//                           [--only clean|client-resets|far-end-resets]
// See README.md for what is measured.
#include <asio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/async.h"
#include "qv-phone/forwarder.h"
#include "testing/support/fake_usbmuxd.h"
#include "testing/support/two_way.h"

namespace {

using asio::ip::tcp;
using qv::async::awaitable;
using qv::async::kUse;
using qv::testing::Leaving;
using qv::testing::TransferPlan;
using Clock = std::chrono::steady_clock;

// The phone-side sockets the relay opens, by the port that the client's CONNECT names.
struct FarEnds {
  std::mutex mu;
  std::map<std::uint16_t, qv::async::OneshotSender<tcp::socket>> waiting;

  qv::async::OneshotReceiver<tcp::socket> expect(std::uint16_t port) {
    auto [tx, rx] = qv::async::oneshot<tcp::socket>();
    std::lock_guard lk(mu);
    waiting.insert_or_assign(port, std::move(tx));
    return std::move(rx);
  }
  void arrived(std::uint16_t port, tcp::socket s) {
    std::lock_guard lk(mu);
    if (auto it = waiting.find(port); it != waiting.end()) {
      it->second.send(std::move(s));
      waiting.erase(it);
    }
  }
};

// The phone's SOCKS5 server as far as the relay needs it (the greeting and a CONNECT to an IPv4 target),
// then the far end, handed over by the target's port.
awaitable<void> phone_socks(std::shared_ptr<FarEnds> far_ends, tcp::socket s) {
  std::array<std::uint8_t, 3 + 10> hello{};
  static constexpr std::uint8_t kOk[] = {5, 0};
  static constexpr std::uint8_t kReply[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
  if (std::get<0>(co_await asio::async_read(s, asio::buffer(hello.data(), 3), kUse))) co_return;
  if (std::get<0>(co_await asio::async_write(s, asio::buffer(kOk), kUse))) co_return;
  if (std::get<0>(co_await asio::async_read(s, asio::buffer(hello.data() + 3, 10), kUse))) co_return;
  if (std::get<0>(co_await asio::async_write(s, asio::buffer(kReply), kUse))) co_return;
  far_ends->arrived(static_cast<std::uint16_t>(hello[11] << 8 | hello[12]), std::move(s));
}

// A client through the relay to the far end that its CONNECT's port names; both ends, or none.
awaitable<std::optional<std::pair<tcp::socket, tcp::socket>>> open(std::uint16_t relay_port, FarEnds& far_ends,
                                                                   std::uint16_t port) {
  auto far_end = far_ends.expect(port);
  tcp::socket c(co_await asio::this_coro::executor);
  if (std::get<0>(co_await c.async_connect({asio::ip::address_v4::loopback(), relay_port}, kUse)))
    co_return std::nullopt;
  c.set_option(tcp::no_delay(true));
  const std::array<std::uint8_t, 13> hello{
      5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  std::array<std::uint8_t, 12> answer{};
  if (std::get<0>(co_await asio::async_write(c, asio::buffer(hello), kUse))) co_return std::nullopt;
  if (std::get<0>(co_await asio::async_read(c, asio::buffer(answer), kUse))) co_return std::nullopt;
  auto f = co_await qv::async::timeout(std::chrono::seconds(10), far_end.recv());
  if (!f || !*f) co_return std::nullopt;
  co_return std::pair<tcp::socket, tcp::socket>{std::move(c), std::move(**f)};
}

// Sizes a direction carries: nothing, a request, a page, a file, the 8 MB of a large one.
constexpr std::array<std::size_t, 5> kSizes = {0, 1024, 64 * 1024, 1024 * 1024, 8 * 1024 * 1024};

constexpr std::array<const char*, 3> kNames = {"clean", "client-resets", "far-end-resets"};  // by Leaving

// A plan of random sizes, leaving and point; `only` fixes the leaving.
TransferPlan random_plan(std::mt19937& random, std::optional<Leaving> only) {
  TransferPlan plan;
  plan.up = kSizes[random() % kSizes.size()];
  plan.down = kSizes[random() % kSizes.size()];
  plan.leaving = static_cast<Leaving>(random() % 3);
  if (only) plan.leaving = *only;
  plan.at = random() % (plan.up + 1);
  plan.rest = std::chrono::microseconds(random() % 2 ? 1000 : 0);
  return plan;
}

struct Tally {
  int transfers = 0;
  int as_planned = 0;
  int clean_ends = 0;  // of those with a reset: the side that stayed saw an orderly end
  int not_whole = 0;   // of the clean ones: a side got less, or other bytes, or no end
  int unopened = 0;
  std::uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int transfers = 300;
  int at_once = 8;
  unsigned seed = 71;
  unsigned relay_workers = 2;
  std::optional<Leaving> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--transfers") transfers = std::atoi(argv[i + 1]);
    if (a == "--at-once") at_once = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--seed") seed = static_cast<unsigned>(std::atol(argv[i + 1]));
    if (a == "--relay-workers") relay_workers = static_cast<unsigned>(std::atoi(argv[i + 1]));
    for (std::size_t k = 0; a == "--only" && k < kNames.size(); ++k) {
      if (std::string_view(argv[i + 1]) == kNames[k]) only = static_cast<Leaving>(k);
    }
  }

  qv::async::Runtime peers({.workers = 2, .blocking_threads = 1, .thread_name = "peers"});
  qv::async::Runtime relay_rt({.workers = relay_workers, .blocking_threads = 1, .thread_name = "qv-relay"});
  auto far_ends = std::make_shared<FarEnds>();
  qv::testing::FakeUsbmuxd usbmuxd(peers.executor(), [far_ends](tcp::socket s, qv::testing::FakeUsbmuxd::Connect) {
    return phone_socks(far_ends, std::move(s));
  });
  std::optional<qv::forwarder::ForwarderHandle> handle;
  relay_rt.block_on([&]() -> awaitable<void> {
    auto h = co_await qv::forwarder::start({"BENCH", 1, usbmuxd.endpoint()});
    if (h) handle.emplace(std::move(*h));
  }());
  if (!handle) {
    std::fprintf(stderr, "relay did not start\n");
    return 1;
  }

  std::mt19937 random(seed);
  std::array<Tally, 3> tally;  // by Leaving
  const auto started = Clock::now();
  peers.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int done = 0; done < transfers; done += at_once) {
      const int n = std::min(at_once, transfers - done);
      std::vector<std::pair<tcp::socket, tcp::socket>> ends;
      std::vector<TransferPlan> plans;
      for (int i = 0; i < n; ++i) {
        const TransferPlan plan = random_plan(random, only);
        auto opened = co_await open(handle->port(), *far_ends, static_cast<std::uint16_t>(1 + i));
        Tally& t = tally[static_cast<int>(plan.leaving)];
        ++t.transfers;
        if (!opened) {
          ++t.unopened;
          continue;
        }
        ends.push_back(std::move(*opened));
        plans.push_back(plan);
      }
      std::vector<qv::async::JoinHandle<std::optional<qv::testing::TransferSeen>>> runs;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        runs.push_back(
            qv::async::spawn(ex, qv::async::timeout(std::chrono::seconds(60),
                                                    qv::testing::two_way(ends[i].first, ends[i].second, plans[i]))));
      }
      for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto seen = (co_await runs[i].join()).value_or(std::nullopt);
        const TransferPlan& plan = plans[i];
        Tally& t = tally[static_cast<int>(plan.leaving)];
        const bool kept = seen && qv::testing::as_planned(plan, *seen);
        t.as_planned += kept;
        if (seen) t.bytes += seen->client.got + seen->far_end.got;
        if (plan.leaving == Leaving::kNone) {
          t.not_whole += !kept;
        } else if (seen) {
          const auto& stayed = plan.leaving == Leaving::kClientResets ? seen->far_end : seen->client;
          t.clean_ends += stayed.clean_end();
        }
        if (!kept)
          std::printf("  not as planned: %s\n", seen ? qv::testing::describe(plan, *seen).c_str() : "no end in 60 s");
      }
    }
  }());
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  handle.reset();
  relay_rt.shutdown();
  peers.shutdown();

  std::printf("relay resets: %d transfers, %d at once, seed %u, relay on %u worker threads, %.1f s\n", transfers,
              at_once, seed, relay_workers, seconds);
  for (int k = 0; k < 3; ++k) {
    const Tally& t = tally[k];
    std::printf("%-15s %4d transfers, %4d as planned, %3d seen as a clean end, %3d not whole, %d not opened, %.1f MB\n",
                kNames[k], t.transfers, t.as_planned, t.clean_ends, t.not_whole, t.unopened,
                static_cast<double>(t.bytes) / 1e6);
  }
  int failed = 0;
  for (const Tally& t : tally) failed += t.transfers - t.as_planned;
  return failed == 0 ? 0 : 1;
}
