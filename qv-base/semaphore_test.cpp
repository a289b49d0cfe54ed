// The counting semaphore: as many holders at once as it has permits, the rest served in the order they
// asked, a cancelled waiter leaving the queue, and an aborted holder giving its permit back.
#include "qv-base/semaphore.h"

#include <gtest/gtest.h>

#include "qv-base/co_test.h"

#include <mutex>
#include <thread>
#include <vector>

namespace qv::async {
namespace {

using namespace std::chrono_literals;

using test::eventually;

TEST(Semaphore, PermitsAtOnceThenWaitersInOrder) {
  Runtime rt;
  Semaphore sem(2);
  auto a = rt.block_on(sem.acquire());
  auto b = rt.block_on(sem.acquire());
  EXPECT_EQ(sem.available(), 0u);

  std::mutex mu;
  std::vector<int> order;
  auto holder = [&](int n) -> awaitable<void> {
    auto permit = co_await sem.acquire();
    {
      std::lock_guard lk(mu);
      order.push_back(n);
    }
    co_await sleep(24h);  // until aborted
  };
  auto served = [&](std::size_t n) {
    return eventually([&] {
      std::lock_guard lk(mu);
      return order.size() >= n;
    });
  };
  std::vector<JoinHandle<void>> tasks;
  for (int n = 1; n <= 3; ++n) {
    tasks.push_back(spawn(rt.executor(), holder(n)));
    ASSERT_TRUE(eventually([&] { return sem.waiters() == static_cast<std::size_t>(n); }));
  }
  tasks[1].abort();  // leaves the queue while waiting
  rt.block_on(tasks[1].join());
  EXPECT_EQ(sem.waiters(), 2u);

  a.release();  // the oldest waiter gets it
  ASSERT_TRUE(served(1));
  tasks[0].abort();  // an aborted holder gives it back: the next waiter gets it
  ASSERT_TRUE(served(2));
  EXPECT_EQ(sem.waiters(), 0u);
  b.release();  // nobody waits: it is free again
  EXPECT_EQ(sem.available(), 1u);
  tasks[2].abort();
  rt.block_on(tasks[2].join());
  EXPECT_EQ(sem.available(), 2u);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace qv::async
