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
// they asked; an owner who has just had a turn comes after a newcomer, so one owner's many waiters keep
// another's behind no more than the permit's holder; waiters that leave, in the middle of their owner's
// queue or as its only one, cost nobody a turn; a waiter whose turn changes, while it waits or before it
// asks, waits as a member of its own ahead of its group's others, such members taking turns among
// themselves.
TEST(Semaphore, OwnersTakeTurns) {
  struct Waiter {
    std::string name;
    TurnOwner owner;
    std::size_t after = 0;                   // comes once that many have had the permit
    std::optional<std::uint64_t> then = {};  // the member it becomes when its turn changes
  };
  struct Case {
    const char* what;
    TurnOwner holder;  // holds the permit while the first waiters come
    std::vector<Waiter> waiters;
    std::vector<std::string> gone;  // leave before the holder lets go
    std::vector<std::string> order;
    std::vector<std::string> changed = {};  // their turn changes before the holder lets go
  };
  const TurnOwner many("user-1", 100);
  const std::vector<Case> cases = {
      {"another program of the same user, after the holder's program",
       many,
       {{"m1", many}, {"m2", many}, {"m3", many}, {"o", {"user-1", 200}}},
       {},
       {"o", "m1", "m2", "m3"}},
      {"another user, after the holder's",
       many,
       {{"m1", many}, {"m2", many}, {"m3", many}, {"u", {"user-2", 7}}},
       {},
       {"u", "m1", "m2", "m3"}},
      {"newcomers while one program holds it, having waited",
       {},
       {{"m1", many}, {"m2", many}, {"o", {"user-1", 200}, 1}, {"u", {"user-2", 7}, 1}},
       {},
       {"m1", "u", "o", "m2"}},
      {"groups, then members; waiters that leave",
       {},
       {{"a1", {"user-1", 1}},
        {"a2", {"user-1", 1}},
        {"a3", {"user-1", 1}},
        {"b1", {"user-1", 2}},
        {"c1", {"user-2", 7}},
        {"c2", {"user-2", 7}},
        {"d1", {}}},
       {"a2", "d1"},
       {"a1", "c1", "b1", "c2", "a3"}},
      {"one owner: first come, first served", {}, {{"x1", {}}, {"x2", {}}, {"x3", {}}}, {}, {"x1", "x2", "x3"}},
      {"a waiter whose turn changes goes before its group's other members, not before another group's turn",
       {"user-2", 7},
       {{"m1", many}, {"m2", many}, {"s", many, 0, 300}, {"m3", many}, {"u", {"user-2", 7}}},
       {},
       {"s", "u", "m1", "m2", "m3"},
       {"s"}},
      {"waiters whose turn changed take turns among themselves, ahead of the others",
       many,
       {{"m1", many},
        {"o", {"user-1", 200}},
        {"s1", many, 0, 300},
        {"s2", many, 1, 300},
        {"s3", many, 1, 300},
        {"t", many, 1, 301}},
       {},
       {"s1", "s2", "t", "s3", "o", "m1"},
       {"s1", "s2", "s3", "t"}},
      {"a turn changed before it asks",
       many,
       {{"m1", many}, {"m2", many}, {"s", many, 1, 300}},
       {},
       {"m1", "s", "m2"},
       {"s"}},
  };

  Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Semaphore sem(1);
    auto held = rt.block_on(sem.acquire(c.holder));
    std::mutex mu;
    std::vector<std::string> order;
    const auto served = [&] {
      std::lock_guard lk(mu);
      return order.size();
    };
    // Notes its name once it holds the permit, and keeps it until aborted.
    auto waiter = [&](std::string name, TurnOwner owner) -> awaitable<void> {
      auto permit = co_await sem.acquire(std::move(owner));
      {
        std::lock_guard lk(mu);
        order.push_back(std::move(name));
      }
      co_await sleep(24h);
    };
    std::map<std::string, JoinHandle<void>> tasks;
    std::map<std::string, CancellationToken> turn_changes;
    const auto come = [&](std::size_t after) {
      for (const Waiter& w : c.waiters) {
        if (w.after != after) continue;
        TurnOwner owner = w.owner;
        if (w.then) owner.then = TurnOwner::Then{turn_changes[w.name], *w.then};
        const std::size_t before = sem.waiters();
        tasks.emplace(w.name, spawn(rt.executor(), waiter(w.name, owner)));
        ASSERT_TRUE(eventually([&] { return sem.waiters() == before + 1; })) << w.name;
      }
    };
    const auto go = [&](const std::string& name) {
      tasks.at(name).abort();
      rt.block_on(tasks.at(name).join());
    };
    come(0);
    for (const std::string& name : c.gone) go(name);
    for (const std::string& name : c.changed) turn_changes[name].cancel();
    // A waiter moves to its new queue through a few wake-ups of its task.
    if (!c.changed.empty()) rt.block_on(sleep(100ms));
    held.release();
    for (std::size_t n = 1; n <= c.order.size(); ++n) {
      ASSERT_TRUE(eventually([&] { return served() == n; })) << n;
      come(n);
      std::string holder;
      {
        std::lock_guard lk(mu);
        holder = order.back();
      }
      go(holder);
    }
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(order, c.order);
    }
    EXPECT_EQ(sem.waiters(), 0u);
    EXPECT_EQ(sem.available(), 1u);
  }
}

}  // namespace
}  // namespace qv::async
