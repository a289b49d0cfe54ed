// The counting semaphore: as many holders at once as it has permits, the rest served in the order they
// asked when they are one owner's and by turns of their owners when not, a cancelled waiter leaving the
// queue, and an aborted holder giving its permit back.
#include "qv-base/semaphore.h"

#include <gtest/gtest.h>

#include "qv-base/co_test.h"

#include <map>
#include <mutex>
#include <string>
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

// Owners take turns, group by group and member by member within a group, each owner's waiters in the order
// they asked; waiters that leave, in the middle of their owner's queue or as its only one, cost nobody a
// turn.
TEST(Semaphore, OwnersTakeTurns) {
  Runtime rt;
  Semaphore sem(1);
  auto held = rt.block_on(sem.acquire());

  std::mutex mu;
  std::vector<std::string> order;
  // Notes its name once it holds the permit, and lets go of it at once.
  auto waiter = [&](std::string name, TurnOwner owner) -> awaitable<void> {
    auto permit = co_await sem.acquire(std::move(owner));
    std::lock_guard lk(mu);
    order.push_back(std::move(name));
  };
  struct Case {
    std::string name;
    std::string group;
    std::uint64_t member;
  };
  const std::vector<Case> cases = {
      {"a1", "user-1", 1}, {"a2", "user-1", 1}, {"a3", "user-1", 1}, {"b1", "user-1", 2},
      {"c1", "user-2", 7}, {"c2", "user-2", 7}, {"d1", "", 0},
  };
  std::map<std::string, JoinHandle<void>> tasks;
  for (const Case& c : cases) {
    tasks.emplace(c.name, spawn(rt.executor(), waiter(c.name, TurnOwner(c.group, c.member))));
    ASSERT_TRUE(eventually([&] { return sem.waiters() == tasks.size(); })) << c.name;
  }
  for (const char* gone : {"a2", "d1"}) {
    tasks.at(gone).abort();
    rt.block_on(tasks.at(gone).join());
  }
  EXPECT_EQ(sem.waiters(), cases.size() - 2);
  EXPECT_EQ(sem.available(), 0u);

  held.release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return order.size() == cases.size() - 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "c1", "b1", "c2", "a3"}));
  }
  EXPECT_EQ(sem.waiters(), 0u);
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace qv::async
