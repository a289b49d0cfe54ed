#include "qv-base/async.h"

#include <gtest/gtest.h>

#include "qv-base/co_test.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace qv::async;

// Every case on both schedulers: the default one and the one whose workers keep what they post.
class AsyncTest : public ::testing::TestWithParam<bool> {
 protected:
  Runtime rt{Runtime::Options{.workers = 2, .blocking_threads = 2, .thread_name = "qv-test", .keep_local = GetParam()}};
};
INSTANTIATE_TEST_SUITE_P(Schedulers, AsyncTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "KeepLocal" : "Shared"; });

TEST_P(AsyncTest, ChannelBackPressureAndClosure) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
    int three = 3;
    EXPECT_EQ(tx.try_send(std::move(three)), SendStatus::Full);
    EXPECT_EQ(three, 3);  // a refused value is not moved from

    // A blocked send completes once the receiver makes room.
    auto ex = co_await asio::this_coro::executor;
    auto sender = spawn(ex, [](Sender<int> tx) -> awaitable<bool> { co_return co_await tx.send(3); }(tx));
    EXPECT_EQ(*co_await rx.recv(), 1);
    EXPECT_TRUE(*co_await sender.join());
    EXPECT_EQ(*co_await rx.recv(), 2);
    EXPECT_EQ(*co_await rx.recv(), 3);

    // Every sender gone: queued values drain, then the receiver sees the end.
    EXPECT_EQ(tx.try_send(4), SendStatus::Ok);
    tx.reset();
    EXPECT_EQ(*co_await rx.recv(), 4);
    EXPECT_FALSE(co_await rx.recv());
  }());
}

// Senders that find no room are let through in the order they came: a sender that comes later does not
// take a slot freed for an earlier one, and one that stops waiting gives up its place. Each sender runs on
// an executor the test drives by hand, so every step is deterministic.
TEST(ChannelLine, WaitingSendersGoInTheOrderTheyCame) {
  asio::io_context early, late;
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(0), SendStatus::Ok);
  std::vector<int> accepted;
  const auto send = [&](asio::io_context& io, int v, asio::cancellation_slot slot = {}) {
    asio::co_spawn(io, tx.send(v), asio::bind_cancellation_slot(slot, [&accepted, v](std::exception_ptr, bool ok) {
                     if (ok) accepted.push_back(v);
                   }));
    io.poll();
  };
  asio::cancellation_signal stop_two;
  send(early, 1);
  send(early, 2, stop_two.slot());
  send(early, 3);
  EXPECT_TRUE(accepted.empty());

  // A slot frees; before the first in line has run, a newcomer finds the slot free but others waiting.
  EXPECT_EQ(rx.try_recv(), 0);
  send(late, 9);
  EXPECT_EQ(rx.size(), 0u);
  early.poll();
  EXPECT_EQ(accepted, std::vector<int>{1});

  // The second stops waiting: the third is next.
  stop_two.emit(asio::cancellation_type::terminal);
  early.poll();
  EXPECT_EQ(rx.try_recv(), 1);
  early.poll();
  late.poll();
  EXPECT_EQ(accepted, (std::vector<int>{1, 3}));
  EXPECT_EQ(rx.try_recv(), 3);
  early.poll();
  late.poll();
  EXPECT_EQ(accepted, (std::vector<int>{1, 3, 9}));
  EXPECT_EQ(rx.try_recv(), 9);
  EXPECT_FALSE(rx.try_recv());

  // With nobody waiting, a send takes a free slot at once.
  late.restart();  // out of work since its last sender was let through
  send(late, 10);
  EXPECT_EQ(accepted, (std::vector<int>{1, 3, 9, 10}));
}

// A freed place wakes one waiting sender, the oldest; a sender that gives up, before or after it was
// woken (cancelled, or its executor gone), takes no place with it; closing wakes every sender. Each sender
// runs on an io_context of its own that the test polls by hand: a context that runs anything is a sender
// that was woken.
TEST(ChannelLine, AFreedPlaceWakesOneSenderInTurn) {
  constexpr int kSenders = 10;
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(0), SendStatus::Ok);
  enum Outcome { Waiting, Sent, Refused, Aborted };
  std::vector<Outcome> outcome(kSenders, Waiting);
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::vector<asio::cancellation_signal> stop(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    io.push_back(std::make_unique<asio::io_context>());
    asio::co_spawn(*io[i], tx.send(i + 1),
                   asio::bind_cancellation_slot(stop[i].slot(), [&outcome, i](std::exception_ptr e, bool ok) {
                     outcome[i] = e ? Aborted : ok ? Sent : Refused;
                   }));
    io[i]->poll();
  }
  // The senders (by value) that ran anything since last asked.
  const auto woken = [&] {
    std::vector<int> w;
    for (int i = 0; i < kSenders; ++i) {
      if (io[i] && io[i]->poll() > 0) w.push_back(i + 1);
    }
    return w;
  };
  using V = std::vector<int>;
  EXPECT_EQ(woken(), V{});

  EXPECT_EQ(rx.try_recv(), 0);
  EXPECT_EQ(woken(), V{1});
  stop[2].emit(asio::cancellation_type::terminal);  // the third leaves from the middle of the line
  EXPECT_EQ(woken(), V{3});
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(woken(), V{2});

  // The fourth is woken, then cancelled before it ran: it hands its place on to the fifth.
  EXPECT_EQ(rx.try_recv(), 2);
  stop[3].emit(asio::cancellation_type::terminal);
  EXPECT_EQ(woken(), (V{4, 5}));
  // The sixth is woken and its executor goes before it ran: the seventh gets the place.
  EXPECT_EQ(rx.try_recv(), 5);
  io[5].reset();
  EXPECT_EQ(woken(), V{7});
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(woken(), V{8});

  rx.close();
  EXPECT_EQ(woken(), (V{9, 10}));
  EXPECT_EQ(outcome, (std::vector<Outcome>{Sent, Sent, Aborted, Aborted, Sent, Waiting, Sent, Sent, Refused, Refused}));
  EXPECT_EQ(rx.try_recv(), 8);
  EXPECT_FALSE(rx.try_recv());
}

// A waiter that stops waiting leaves its list through its own place: with thousands on one list (the
// waits of every task on a shared token), cancelling one looks at that one alone, wherever it stands,
// and the others stay to be woken later.
TEST(WaitList, ACancelledWaiterLeavesWithoutALookAtTheOthers) {
  asio::io_context io;
  struct Owner {
    std::mutex mu;
    detail::WaitList list;
    bool ready = false;
  };
  auto owner = std::make_shared<Owner>();
  const auto ready = [&o = *owner] { return o.ready; };
  constexpr int kWaiters = 10000;
  enum Outcome { Waiting, Woken, Aborted };
  std::vector<Outcome> outcome(kWaiters, Waiting);
  std::vector<asio::cancellation_signal> stop(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(io, detail::wait_until(owner, owner->mu, owner->list, ready),
                   asio::bind_cancellation_slot(
                       stop[i].slot(), [&outcome, i](std::exception_ptr e) { outcome[i] = e ? Aborted : Woken; }));
  }
  io.poll();
  ASSERT_EQ(owner->list.size(), std::size_t{kWaiters});
  const std::size_t before = owner->list.looked_at();

  // The last, the first, then every third from the middle outwards.
  std::vector<int> cancelled{kWaiters - 1, 0};
  for (int i = kWaiters / 2; i > 0; i -= 3) cancelled.push_back(i);
  for (int i = kWaiters / 2 + 3; i < kWaiters - 1; i += 3) cancelled.push_back(i);
  for (int i : cancelled) stop[i].emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(owner->list.size(), kWaiters - cancelled.size());
  EXPECT_EQ(owner->list.looked_at() - before, cancelled.size());

  {
    detail::Wakeups wake;
    std::lock_guard lk(owner->mu);
    owner->ready = true;
    wake.take_all(owner->list);
  }
  io.poll();
  EXPECT_TRUE(owner->list.empty());
  EXPECT_EQ(owner->list.looked_at() - before, std::size_t{kWaiters});
  std::vector<bool> was_cancelled(kWaiters, false);
  for (int i : cancelled) was_cancelled[i] = true;
  for (int i = 0; i < kWaiters; ++i) ASSERT_EQ(outcome[i], was_cancelled[i] ? Aborted : Woken) << i;
}

TEST_P(AsyncTest, SendersLearnThatTheReceiverIsGone) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
    auto ex = co_await asio::this_coro::executor;
    auto blocked = spawn(ex, [](Sender<int> tx) -> awaitable<bool> { co_return co_await tx.send(2); }(tx));
    auto watcher = spawn(ex, [](Sender<int> tx) -> awaitable<void> { co_await tx.closed(); }(tx));
    co_await sleep(10ms);
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(*co_await blocked.join());
    EXPECT_TRUE(co_await watcher.join());
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(5), SendStatus::Closed);
  }());
}

TEST_P(AsyncTest, ManyProducersOnManyThreads) {
  auto [tx, rx] = channel<int>(8);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::jthread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < kEach; ++i) {
        int v = t * kEach + i;
        while (tx.try_send(std::move(v)) == SendStatus::Full) std::this_thread::yield();
      }
    });
  }
  tx.reset();
  long long sum = rt.block_on([](Receiver<int> rx) -> awaitable<long long> {
    long long s = 0;
    while (auto v = co_await rx.recv()) s += *v;
    co_return s;
  }(std::move(rx)));
  const long long n = kThreads * kEach;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

// Senders on every worker waiting for the one place of a channel while most of them are stopped, some
// just after they were granted the place: each place is passed on, so the others all get through, each
// in its own order.
TEST_P(AsyncTest, WaitingSendersStoppedMidwayLoseNoPlace) {
  constexpr int kSenders = 16, kEach = 300;
  auto [tx, rx] = channel<int>(1);
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < kSenders; ++t) {
    tasks.push_back(spawn(rt.executor(), [](Sender<int> tx, int t) -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(t * kEach + i);
    }(tx, t)));
  }
  tx.reset();
  std::vector<int> next(kSenders, 0);  // per sender, the next value expected
  bool in_order = true;
  rt.block_on([&](Receiver<int> rx) -> awaitable<void> {
    for (int received = 1;; ++received) {
      // Taken at once when it can be, so that a place is granted while stops are on their way.
      std::optional<int> v = rx.try_recv();
      if (!v) {
        auto waited = co_await timeout(20s, rx.recv());
        CO_ASSERT_TRUE(waited);  // a lost place would leave every sender waiting
        if (!*waited) co_return;
        v = *waited;
      }
      const int t = *v / kEach;
      in_order = in_order && *v % kEach == next[t];
      next[t] = *v % kEach + 1;
      // Three times a quarter of them at once.
      if (received % 500 == 0 && received <= 1500) {
        for (int k = received / 500 - 1; k < kSenders; k += 4) tasks[k].abort();
      }
    }
  }(std::move(rx)));
  EXPECT_TRUE(in_order);
  for (int t = 0; t < kSenders; ++t) {
    auto ended = rt.block_on(tasks[t].join());
    if (ended) {
      EXPECT_EQ(next[t], kEach) << "sender " << t;
    } else {
      EXPECT_TRUE(ended.error().is_cancelled()) << "sender " << t;
    }
  }
}

// The losing branch of a race must never swallow a value.
TEST_P(AsyncTest, SelectNeverLosesTheLosersValue) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx1, rx1] = channel<int>(1000);
    auto [tx2, rx2] = channel<int>(1000);
    auto ex = co_await asio::this_coro::executor;
    auto feed = [](Sender<int> tx, int base) -> awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        co_await tx.send(base + i);
        if (i % 7 == 0) co_await sleep(0ms);
      }
    };
    spawn(ex, feed(std::move(tx1), 0));
    spawn(ex, feed(std::move(tx2), 1000));
    int received = 0;
    for (;;) {
      auto r = co_await either(rx1.recv(), rx2.recv());
      const auto& v = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
      if (!v) break;  // one side ended; drain the other below
      ++received;
    }
    while (auto v = co_await rx1.recv()) ++received;
    while (auto v = co_await rx2.recv()) ++received;
    EXPECT_EQ(received, 1000);
  }());
}

// How a task ended: "ok", "failed" (its own exception) or "multiple" (asio::multiple_exceptions).
template <class T>
awaitable<std::string> outcome(awaitable<T> task) {
  try {
    co_await std::move(task);
    co_return "ok";
  } catch (const asio::multiple_exceptions&) {
    co_return "multiple";
  } catch (const std::runtime_error&) {
    co_return "failed";
  }
}

// Races and pairs: which task wins, what happens to the others, where the values and exceptions go.
TEST_P(AsyncTest, RacesAndPairs) {
  rt.block_on([]() -> awaitable<void> {
    auto after = [](std::chrono::milliseconds d, int v) -> awaitable<int> {
      co_await sleep(d);
      co_return v;
    };
    auto fail_after = [](std::chrono::milliseconds d) -> awaitable<int> {
      co_await sleep(d);
      throw std::runtime_error("failed");
    };
    // The first to finish wins and the others are cancelled (a loser's sleep of an hour would hang).
    EXPECT_EQ(co_await race(sleep(1h), sleep(1ms), sleep(1h)), 1u);
    EXPECT_EQ(co_await race(sleep(1h), sleep(1h), sleep(1ms)), 2u);
    EXPECT_EQ(co_await race(sleep(1ms), sleep(1h)), 0u);

    auto r = co_await either(after(1h, 1), after(1ms, 2), sleep(1h));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 2);
    // A task that fails does not win; the other's value does.
    auto f = co_await either(fail_after(0ms), after(5ms, 7));
    EXPECT_EQ(f.index(), 1u);
    EXPECT_EQ(std::get<1>(f), 7);
    EXPECT_EQ(co_await outcome(either(fail_after(1ms), fail_after(0ms))), "multiple");

    auto [a, b] = co_await both(after(5ms, 1), after(1ms, 2));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(co_await both(sleep(1ms), after(2ms, 3)), 3);
    // A failure is rethrown once the other task has ended.
    EXPECT_EQ(co_await outcome(both(after(0ms, 1), fail_after(1ms))), "failed");
    // It cancels the other task, which then fails too (aborted): both failures, as asio's `&&` reports them.
    EXPECT_EQ(co_await outcome(both(sleep(1h), fail_after(1ms))), "multiple");
  }());
}

TEST_P(AsyncTest, AbortStopsAWaitingTaskAndKeepsTheChannelIntact) {
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(4);
    auto rx_shared = std::make_shared<Receiver<int>>(std::move(rx));
    auto waiting = spawn(ex, [](std::shared_ptr<Receiver<int>> rx) -> awaitable<int> {
      auto v = co_await rx->recv();
      co_return v.value_or(-1);
    }(rx_shared));
    auto sleeping = spawn(ex, []() -> awaitable<void> { co_await sleep(1h); }());
    co_await sleep(10ms);
    waiting.abort();
    sleeping.abort();
    auto r1 = co_await waiting.join();
    CO_ASSERT_FALSE(r1);
    EXPECT_TRUE(r1.error().is_cancelled());
    auto r2 = co_await sleeping.join();
    CO_ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().is_cancelled());
    EXPECT_EQ(tx.try_send(7), SendStatus::Ok);
    EXPECT_EQ(rx_shared->try_recv(), 7);

    auto failing = spawn(ex, []() -> awaitable<void> {
      co_await sleep(0ms);
      throw std::runtime_error("boom");
    }());
    auto r3 = co_await failing.join();
    CO_ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().text(), "task failed: boom");
  }());
}

TEST_P(AsyncTest, WatchDeliversTheLatestValue) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send_replace(1);
    tx.send_replace(2);
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 3; }));
    EXPECT_FALSE(rx.has_changed());
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    auto ex = co_await asio::this_coro::executor;
    auto waiter = spawn(ex, [](WatchReceiver<int> rx) -> awaitable<bool> { co_return co_await rx.changed(); }(rx));
    co_await sleep(5ms);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(*co_await waiter.join());  // sender gone without a new value
  }());
}

TEST_P(AsyncTest, OneshotNotifyAndTokens) {
  rt.block_on([]() -> awaitable<void> {
    {
      auto [tx, rx] = oneshot<std::string>();
      EXPECT_TRUE(tx.send("hi"));
      EXPECT_EQ(co_await rx.recv(), "hi");
    }
    {
      auto [tx, rx] = oneshot<int>();
      { auto gone = std::move(tx); }
      EXPECT_FALSE(co_await rx.recv());
    }
    {
      auto [tx, rx] = oneshot<int>();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
    Notify n;
    n.notify_one();  // stored permit
    co_await n.notified();
    n.notify_waiters();  // no permit stored
    EXPECT_FALSE(co_await timeout(20ms, n.notified()));

    CancellationToken root;
    auto child = root.child_token();
    auto grandchild = child.child_token();
    child.cancel();
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    auto ex = co_await asio::this_coro::executor;
    auto waiter = spawn(ex, [](CancellationToken t) -> awaitable<void> { co_await t.cancelled(); }(root));
    co_await sleep(5ms);
    EXPECT_FALSE(waiter.is_finished());
    root.cancel();
    EXPECT_TRUE(co_await waiter.join());
    EXPECT_TRUE(root.child_token().is_cancelled());
  }());
}

TEST(DropGuard, CancelsOnceFromWhereverItWasMoved) {
  CancellationToken token;
  {
    DropGuard first(token);
    DropGuard moved(std::move(first));  // the moved-from guard must not touch the token
    EXPECT_FALSE(token.is_cancelled());
  }
  EXPECT_TRUE(token.is_cancelled());
  CancellationToken kept;
  DropGuard disarmed(kept);
  disarmed.disarm();
}

TEST_P(AsyncTest, BlockingJobsAndTimeouts) {
  rt.block_on([]() -> awaitable<void> {
    auto v = co_await spawn_blocking([] { return 6 * 7; });
    EXPECT_EQ(*v, 42);
    auto e = co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    CO_ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "disk on fire");
    EXPECT_EQ(co_await timeout(1s, []() -> awaitable<int> { co_return 5; }()), 5);
    EXPECT_FALSE(co_await timeout(10ms, []() -> awaitable<int> {
      co_await sleep(1h);
      co_return 5;
    }()));
  }());
}

// Sleeps a while as it is dropped, then says so: a caller that runs on before it is gone sees it unsaid.
struct SlowToDrop {
  std::shared_ptr<std::atomic<bool>> dropped;
  ~SlowToDrop() {
    if (!dropped) return;
    std::this_thread::sleep_for(200ms);
    dropped->store(true);
  }
  SlowToDrop(std::shared_ptr<std::atomic<bool>> d) : dropped(std::move(d)) {}
  SlowToDrop(SlowToDrop&& o) noexcept = default;
};

// What a job owns is gone before its result is handed over, also when the job throws: a caller that acts
// on the result (a next attempt that makes the same adapter) never overlaps a slow clean-up.
TEST_P(AsyncTest, ABlockingJobsBelongingsAreGoneBeforeItsResult) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the job throws" : "the job returns");
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    rt.block_on([](std::shared_ptr<std::atomic<bool>> dropped, bool throws) -> awaitable<void> {
      auto job = [owned = SlowToDrop(dropped), throws] {
        if (throws) throw std::runtime_error("adapter vanished");
        return 1;
      };
      auto result = co_await spawn_blocking(std::move(job));
      EXPECT_EQ(result.has_value(), !throws);
      EXPECT_TRUE(dropped->load());
    }(dropped, throws));
  }
}

// A job that its pool drops unrun, as the pool shuts down, is gone too before its caller hears of it.
TEST(BlockingJobs, AJobDroppedUnrunIsGoneBeforeItsCallerHears) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> seen;
  auto pool = std::make_unique<asio::thread_pool>(1);
  pool->stop();  // runs nothing it is given
  // One worker: once it has run a task started after the one below, it has run that one up to its wait.
  Runtime caller{Runtime::Options{.workers = 1}};
  spawn(caller.executor(), [](auto dropped, asio::thread_pool& pool, std::promise<bool>& seen) -> awaitable<void> {
    auto job = [owned = SlowToDrop(dropped)] { return 1; };
    auto result = co_await spawn_blocking(std::move(job), pool);
    EXPECT_TRUE(!result && result.error().is_cancelled());
    seen.set_value(dropped->load());
  }(dropped, *pool, seen));
  caller.block_on([]() -> awaitable<void> { co_return; }());
  pool.reset();  // drops the job while the caller's worker runs
  auto heard = seen.get_future();
  ASSERT_EQ(heard.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(heard.get());
}

// The work clients ask for has a pool of its own: with it all taken, the blocking work the service waits on
// still runs at once, and the other way round.
TEST(BlockingJobs, RequestsHaveAPoolOfTheirOwn) {
  Runtime rt{Runtime::Options{.workers = 2, .blocking_threads = 1, .request_threads = 1}};
  for (const bool requests_held : {true, false}) {
    SCOPED_TRACE(requests_held ? "the request pool is taken" : "the blocking pool is taken");
    std::promise<void> release;
    asio::post(requests_held ? rt.request_pool() : rt.blocking_pool(),
               [held = release.get_future().share()] { held.wait(); });
    const bool ran = rt.block_on([](bool requests_held) -> awaitable<bool> {
      auto other =
          requests_held ? spawn_blocking([] { return 1; }) : spawn_blocking([] { return 1; }, current_request_pool());
      co_return (co_await timeout(10s, std::move(other))).has_value();
    }(requests_held));
    EXPECT_TRUE(ran);
    release.set_value();
  }
}

// A job that takes long learns that nobody will take its result: when the task that awaits it is stopped,
// and when the runtime shuts down, which then does not wait for it to run to its end.
TEST(BlockingJobs, ALongJobIsToldToStop) {
  auto until_stopped = [](std::shared_ptr<std::promise<void>> started, std::shared_ptr<std::atomic<bool>> stopped) {
    return [started, stopped](const JobStop& stop) {
      started->set_value();
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (!stop.requested() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      stopped->store(stop.requested());
      return 0;
    };
  };
  {
    SCOPED_TRACE("its task is stopped");
    Runtime rt;
    auto started = std::make_shared<std::promise<void>>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto waiting = started->get_future();
    auto task = spawn(rt.executor(), [](auto job) -> awaitable<void> {
      auto pending = spawn_blocking(std::move(job), current_request_pool());
      co_await std::move(pending);
    }(until_stopped(started, stopped)));
    waiting.wait();
    task.abort();
    const auto gone = rt.block_on(timeout(10s, task.join()));
    ASSERT_TRUE(gone.has_value());
    EXPECT_TRUE(!*gone && gone->error().is_cancelled());
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!stopped->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(stopped->load());
  }
  {
    SCOPED_TRACE("the runtime shuts down");
    auto started = std::make_shared<std::promise<void>>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto waiting = started->get_future();
    auto rt = std::make_unique<Runtime>();
    spawn(rt->executor(), [](auto job) -> awaitable<void> {
      auto pending = spawn_blocking(std::move(job), current_request_pool());
      co_await std::move(pending);
    }(until_stopped(started, stopped)));
    waiting.wait();
    auto shut = std::async(std::launch::async, [&rt] { rt.reset(); });
    ASSERT_EQ(shut.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stopped->load());
  }
}

// A shutdown with a grace lets the work that is left finish within it, and drops what is still left at
// its end.
TEST(RuntimeShutdown, TheGraceLetsWorkFinishAndEnds) {
  auto finishes = [](std::chrono::milliseconds after, std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
    co_await sleep(after);
    done->store(true);
  };
  auto quick = std::make_shared<std::atomic<bool>>(false);
  auto slow = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt;
    spawn(rt.executor(), finishes(100ms, quick));
    rt.shutdown(30s);
  }
  EXPECT_TRUE(quick->load());
  {
    Runtime rt;
    spawn(rt.executor(), finishes(1h, slow));
    rt.shutdown(200ms);
  }
  EXPECT_FALSE(slow->load());
}

// Tearing down a runtime destroys the tasks it still holds. A task parked on a timer that owns one end of
// a channel wakes, as it is destroyed, the tasks parked on the other end; once the strands are shut down,
// a woken task is destroyed at once, and its own end of the channel takes the channel's lock again. Run
// on a thread of its own so that a hang fails the test instead of stalling it.
TEST(RuntimeTeardown, DestroysTasksParkedOnBothEndsOfAChannel) {
  for (int round = 0; round < 20; ++round) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done] {
      {
        Runtime rt{Runtime::Options{.workers = 1, .blocking_threads = 1, .thread_name = "qv-teardown"}};
        // Timers first, so that the runtime shuts its strands down before its timers.
        asio::steady_timer first(rt.context());
        auto [tx, rx] = channel<int>(1);
        auto [full_tx, full_rx] = channel<int>(1);
        full_tx.try_send(0);
        auto [once_tx, once_rx] = oneshot<int>();
        auto ex = rt.executor();
        spawn(ex, [](Receiver<int> rx) -> awaitable<void> { co_await rx.recv(); }(std::move(rx)));
        spawn(ex, [](Sender<int> tx) -> awaitable<void> { co_await tx.send(1); }(std::move(full_tx)));
        spawn(ex, [](OneshotReceiver<int> rx) -> awaitable<void> { co_await rx.recv(); }(std::move(once_rx)));
        spawn(ex, [](Sender<int>, Receiver<int>, OneshotSender<int>) -> awaitable<void> {
          co_await sleep(1h);
        }(std::move(tx), std::move(full_rx), std::move(once_tx)));
        std::this_thread::sleep_for(20ms);  // every task parked
      }
      done->set_value();
    }).detach();
    if (finished.wait_for(10s) != std::future_status::ready) {
      FAIL() << "runtime teardown hung in round " << round;
    }
  }
}

// A runtime's teardown destroys a task woken by a dropped sender there and then, with whatever its frame
// owns: here the very sender being dropped. That sender lets go of its channel once.
TEST(RuntimeTeardown, DropsASenderThatTheTaskItWakesOwns) {
  struct Holder {
    Sender<int> tx;
    bool* gone;
    ~Holder() { *gone = true; }
  };
  struct DropsOnExit {
    explicit DropsOnExit(Holder* h) : holder(h) {}
    DropsOnExit(DropsOnExit&& o) noexcept : holder(std::exchange(o.holder, nullptr)) {}
    ~DropsOnExit() {
      if (holder) holder->tx.reset();
    }
    Holder* holder;
  };
  auto [tx, rx] = channel<int>(1);
  bool gone = false;
  auto holder = std::shared_ptr<Holder>(new Holder{std::move(tx), &gone});  // no weak count keeps it
  {
    Runtime rt{Runtime::Options{.workers = 1, .blocking_threads = 1, .thread_name = "qv-teardown"}};
    asio::steady_timer first(rt.context());  // the strands shut down before the timers
    auto ex = rt.executor();
    auto* raw = holder.get();
    spawn(ex, [](Receiver<int> rx, std::shared_ptr<Holder>) -> awaitable<void> {
      co_await rx.recv();
    }(std::move(rx), std::move(holder)));
    spawn(ex, [](DropsOnExit) -> awaitable<void> { co_await sleep(1h); }(DropsOnExit{raw}));
    std::this_thread::sleep_for(20ms);  // both tasks parked
  }
  EXPECT_TRUE(gone);
}

// A task aborted just before its runtime stops, whose abort had no time to run on its strand: the wait
// it is parked on still ends as the runtime goes, so its frame goes too. Here the task waits on a token
// it holds itself, so nothing else would ever let go of it.
TEST(RuntimeTeardown, AnAbortThatNeverRanStillEndsTheTask) {
  auto frame = std::make_shared<int>(0);
  std::weak_ptr<int> watch = frame;
  {
    Runtime rt{Runtime::Options{.workers = 1, .blocking_threads = 1, .thread_name = "qv-teardown"}};
    CancellationToken token;
    std::promise<void> parked_promise;
    auto parked = parked_promise.get_future();
    auto task = spawn(rt.executor(),
                      [](CancellationToken t, std::shared_ptr<int>, std::promise<void>& parked) -> awaitable<void> {
                        auto waiting = t.cancelled();
                        parked.set_value();
                        co_await std::move(waiting);
                      }(token, std::move(frame), parked_promise));
    parked.wait();
    // Hold the only worker, so the abort's cancellation stays queued; stop the runtime before letting go.
    std::promise<void> gate;
    std::promise<void> holding;
    asio::post(rt.context(), [&] {
      holding.set_value();
      gate.get_future().wait();
    });
    holding.get_future().wait();
    task.abort();
    rt.context().stop();
    gate.set_value();
    rt.shutdown();
    EXPECT_FALSE(watch.expired());  // still parked: nothing ran the abort
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
