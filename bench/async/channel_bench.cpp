// The bounded channel with senders waiting on it while it is full, as the engine's outbound channel has
// its UDP sessions and the engine loop: what an item costs when a receive frees a place, and what a
// waiting sender that gives up costs. Everything runs on one io_context that the benchmark thread
// polls, so the figures are the work done, not thread hand-offs.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>

#include "qv-base/async.h"

namespace {

using namespace qv::async;

constexpr std::size_t kCapacity = 1024;  // the engine's channels

awaitable<void> keep_sending(Sender<int> tx) {
  for (int i = 0;; ++i) {
    if (!co_await tx.send(i)) co_return;
  }
}

// A full channel with `waiting` senders waiting for a place, each with a signal that stops it.
struct Crowd {
  asio::io_context io;
  // Keeps polling it meaningful while no sender is left (the one sender leaving, before its successor).
  asio::executor_work_guard<asio::io_context::executor_type> busy{io.get_executor()};
  std::pair<Sender<int>, Receiver<int>> ends = channel<int>(kCapacity);
  std::deque<std::unique_ptr<asio::cancellation_signal>> stops;

  explicit Crowd(std::int64_t waiting) {
    for (std::int64_t k = 0; k < waiting; ++k) add();
    io.poll();
  }
  ~Crowd() {
    ends.second.close();
    io.poll();
  }
  void add() {
    stops.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(io, keep_sending(ends.first), asio::bind_cancellation_slot(stops.back()->slot(), asio::detached));
  }
};

// One item received from the full channel, and whatever the freed place wakes run.
void BM_ReceiveWithSendersWaiting(benchmark::State& state) {
  Crowd crowd(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crowd.ends.second.try_recv());
    crowd.io.poll();
  }
  state.SetItemsProcessed(state.iterations());
}

// The sender in the middle of the line gives up, and a new one joins the end (so the line keeps its
// length).
void BM_WaitingSenderLeaves(benchmark::State& state) {
  Crowd crowd(state.range(0));
  for (auto _ : state) {
    auto middle = crowd.stops.begin() + static_cast<std::ptrdiff_t>(crowd.stops.size() / 2);
    (*middle)->emit(asio::cancellation_type::terminal);
    crowd.io.poll();
    crowd.stops.erase(middle);
    crowd.add();
    crowd.io.poll();
  }
}

BENCHMARK(BM_ReceiveWithSendersWaiting)->Arg(1)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_WaitingSenderLeaves)->Arg(1)->Arg(32)->Arg(128)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
