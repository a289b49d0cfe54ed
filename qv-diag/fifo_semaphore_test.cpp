// The one-permit semaphore: waiters served in the order they asked, a cancelled waiter leaving the
// queue, a permit given back when its holder's task is aborted, and no waiter woken under its lock.
#include "qv-diag/fifo_semaphore.h"

#include <gtest/gtest.h>

#include "qv-base/co_test.h"

#include <future>
#include <mutex>
#include <vector>

namespace qv::diagnostics {
namespace {

using namespace std::chrono_literals;

using test::eventually;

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

  auto queue_is = [&](std::size_t n) { return eventually([&] { return sem.waiters() == n; }); };
  auto noted = [&](std::size_t n) {
    return eventually([&] {
      std::lock_guard lk(mu);
      return order.size() >= n;
    });
  };

  auto first = async::spawn(rt.executor(), polite(1, &gate_rx));
  ASSERT_TRUE(noted(1));
  auto second = async::spawn(rt.executor(), holder(2));
  ASSERT_TRUE(queue_is(1));
  auto third = async::spawn(rt.executor(), holder(3));
  ASSERT_TRUE(queue_is(2));
  auto fourth = async::spawn(rt.executor(), holder(4));
  ASSERT_TRUE(queue_is(3));

  third.abort();  // leaves the queue while waiting
  rt.block_on(third.join());
  EXPECT_EQ(sem.waiters(), 2u);
  rt.block_on(gate_tx.send(0));  // the first holder lets go: the second gets it
  ASSERT_TRUE(noted(2));
  second.abort();  // an aborted holder gives the permit back: the fourth gets it
  ASSERT_TRUE(noted(3));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  }
  EXPECT_TRUE(sem.taken());
  fourth.abort();
  rt.block_on(fourth.join());
  EXPECT_FALSE(sem.taken());
}

// A runtime's teardown destroys the holder's task, whose permit wakes the waiter; the waiter's task is
// then destroyed at once (its strand is shut down), and what its frame owns asks the semaphore again.
// The hand-over must not hold the semaphore's lock by then. Run on a thread of its own so that a hang
// fails the test instead of stalling it.
TEST(FifoSemaphore, HandsThePermitOverOutsideItsLock) {
  struct AsksOnExit {
    AsksOnExit(FifoSemaphore* s, std::size_t* n) : sem(s), seen(n) {}
    AsksOnExit(AsksOnExit&& o) noexcept : sem(std::exchange(o.sem, nullptr)), seen(o.seen) {}
    ~AsksOnExit() {
      if (sem) *seen = sem->waiters();
    }
    FifoSemaphore* sem;
    std::size_t* seen;
  };
  auto sem = std::make_shared<FifoSemaphore>();
  auto seen = std::make_shared<std::size_t>(99);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([sem, seen, done] {
    {
      async::Runtime rt{async::Runtime::Options{.workers = 1, .blocking_threads = 1, .thread_name = "qv-teardown"}};
      asio::steady_timer first(rt.context());  // the strands shut down before the timers
      auto ex = rt.executor();
      auto holding = std::make_shared<std::atomic<bool>>(false);
      async::spawn(
          ex,
          [](std::shared_ptr<FifoSemaphore> sem, std::shared_ptr<std::atomic<bool>> holding) -> async::awaitable<void> {
            auto permit = co_await sem->acquire();
            *holding = true;
            co_await async::sleep(1h);
          }(sem, holding));
      if (!eventually([&] { return holding->load(); })) return;
      async::spawn(ex, [](std::shared_ptr<FifoSemaphore> sem, AsksOnExit) -> async::awaitable<void> {
        co_await sem->acquire();
      }(sem, AsksOnExit{sem.get(), seen.get()}));
      if (!eventually([&] { return sem->waiters() == 1; })) return;
    }
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "the runtime's teardown hung";
  EXPECT_EQ(*seen, 0u);
}

}  // namespace
}  // namespace qv::diagnostics
