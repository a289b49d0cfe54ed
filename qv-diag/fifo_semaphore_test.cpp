// The one-permit semaphore: waiters served in the order they asked, a cancelled waiter leaving the
// queue, and a permit given back when its holder's task is aborted.
#include "qv-diag/fifo_semaphore.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace qv::diagnostics {
namespace {

using namespace std::chrono_literals;

TEST(FifoSemaphore, OrderCancellationAndAbortedHolders) {
  async::Runtime rt;
  FifoSemaphore sem;
  std::mutex mu;
  std::vector<int> order;
  auto [gate_tx, gate_rx] = async::channel<int>(8);

  // Each task takes the permit, notes its number and holds it until the gate lets one through.
  auto holder = [&](int n) -> async::awaitable<void> {
    auto permit = co_await sem.acquire();
    {
      std::lock_guard lk(mu);
      order.push_back(n);
    }
    co_await async::sleep(24h);  // aborted, or ...
  };
  auto polite = [&](int n, async::Receiver<int>* gate) -> async::awaitable<void> {
    auto permit = co_await sem.acquire();
    {
      std::lock_guard lk(mu);
      order.push_back(n);
    }
    co_await gate->recv();
  };

  auto wait_for_queue = [&](std::size_t n) {
    while (sem.waiters() != n) std::this_thread::sleep_for(1ms);
  };
  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(mu);
        if (order.size() >= n) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };

  auto first = async::spawn(rt.executor(), polite(1, &gate_rx));
  wait_for(1);
  auto second = async::spawn(rt.executor(), holder(2));
  wait_for_queue(1);
  auto third = async::spawn(rt.executor(), holder(3));
  wait_for_queue(2);
  auto fourth = async::spawn(rt.executor(), holder(4));
  wait_for_queue(3);

  third.abort();  // leaves the queue while waiting
  rt.block_on(third.join());
  EXPECT_EQ(sem.waiters(), 2u);
  rt.block_on(gate_tx.send(0));  // the first holder lets go: the second gets it
  wait_for(2);
  second.abort();  // an aborted holder gives the permit back: the fourth gets it
  wait_for(3);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  }
  EXPECT_TRUE(sem.taken());
  fourth.abort();
  rt.block_on(fourth.join());
  EXPECT_FALSE(sem.taken());
}

}  // namespace
}  // namespace qv::diagnostics
